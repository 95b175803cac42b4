// The bridge script of test builds and page tests: the shipped script plus the debugging methods,
// which it adds while window.__QX_DEBUG is true.
import { install } from './bridge.js';
import { addDebugging } from './debugging.js';

install(addDebugging);
