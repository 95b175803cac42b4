import { createRoot } from 'react-dom/client';
import { AppShell } from './shell/AppShell.jsx';
import { ErrorBoundary } from './shell/ErrorBoundary.jsx';
import './styles.css';

createRoot(document.getElementById('root')).render(
  <ErrorBoundary>
    <AppShell />
  </ErrorBoundary>,
);
