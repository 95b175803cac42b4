// The bridge script as the application ships it.
import { install } from './bridge.js';

install();
