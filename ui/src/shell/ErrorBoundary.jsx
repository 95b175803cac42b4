import { Component } from 'react';
import { errorText } from '../lib/errors.js';

// Replaces the page with an error view when building the screens fails.
export class ErrorBoundary extends Component {
  constructor(props) {
    super(props);
    this.state = { error: null };
  }

  static getDerivedStateFromError(error) {
    return { error: error === null || error === undefined ? new Error(String(error)) : error };
  }

  componentDidCatch(error, info) {
    console.error('render error', error, info && info.componentStack);
  }

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    let text = errorText(error);
    if (error && typeof error.stack === 'string' && error.stack) {
      text += '\n' + error.stack.split('\n').slice(1, 6).join('\n');
    }
    return (
      <div className="center">
        <div className="card">
          <h3>Giao diện gặp lỗi</h3>
          <pre className="render-error">{text}</pre>
          <div>
            <button className="primary" onClick={() => window.location.reload()}>
              Tải lại
            </button>
          </div>
        </div>
      </div>
    );
  }
}
