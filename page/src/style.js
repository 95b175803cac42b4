// The style sheet of everything the script puts into Zalo's page: the bars, the busy overlay, the
// popovers and the toast.

const FONT = 'font:13px "Segoe UI",system-ui,sans-serif';
const QX_STYLE_RULES = [
  `#qx-quick{display:flex;flex-direction:row;flex-wrap:nowrap;overflow-x:auto;scrollbar-width:thin;align-items:center;gap:6px;padding:5px 12px 2px;box-sizing:border-box;width:100%;background:#fff;border-top:1px solid #e4e8ec;${FONT};color:#1c2430}`,
  '#qx-quick .qx-label{color:#8b95a5;margin-right:2px;white-space:nowrap;flex:0 0 auto}',
  '#qx-quick .qx-chip{flex:0 0 auto;border:1px solid #c7dcff;background:#e5efff;color:#0b4fbf;border-radius:14px;padding:3px 10px;cursor:pointer;max-width:200px;white-space:nowrap;overflow:hidden;text-overflow:ellipsis;line-height:18px}',
  '#qx-quick .qx-chip:hover{background:#d2e4ff}',
  '#qx-quick .qx-chip.qx-muted{background:#f3f5f6;border-color:#dfe2e7;color:#8b95a5;cursor:default}',
  '#qx-quick .qx-chip.qx-sched{background:#fff7e6;border-color:#ffd591;color:#ad4e00}',
  '#qx-busy{position:fixed;inset:0;z-index:2147483600;display:flex;align-items:center;justify-content:center;background:rgba(255,255,255,0.55);backdrop-filter:blur(1.5px);-webkit-backdrop-filter:blur(1.5px);cursor:progress;font:14px "Segoe UI",system-ui,sans-serif;color:#1c2430}',
  '#qx-busy .qx-busy-card{display:flex;flex-direction:column;align-items:center;gap:8px;padding:22px 28px;background:#fff;border-radius:14px;box-shadow:0 8px 30px rgba(0,0,0,0.18);max-width:420px;text-align:center}',
  '#qx-busy .qx-spin{width:34px;height:34px;box-sizing:border-box;border:4px solid #d6e4ff;border-top-color:#0068ff;border-radius:50%;animation:qx-spin 0.9s linear infinite}',
  '@keyframes qx-spin{to{transform:rotate(360deg)}}',
  '#qx-busy .qx-busy-title{font-weight:700;font-size:15px}',
  '#qx-busy .qx-busy-note{color:#0b4fbf}',
  '#qx-busy .qx-busy-hint{color:#8b95a5;font-size:12px}',
  `#qx-head{display:flex;flex-direction:row;flex-wrap:wrap;align-items:center;gap:6px;padding:4px 12px 5px;box-sizing:border-box;width:100%;background:#fff;border-bottom:1px solid #e4e8ec;${FONT};color:#1c2430}`,
  `.qx-btn{border:1px solid #dfe2e7;background:#f7f8fa;color:#1c2430;border-radius:8px;padding:3px 10px;cursor:pointer;${FONT};white-space:nowrap;line-height:18px}`,
  '.qx-btn:hover{background:#eef1f5}',
  '.qx-btn:disabled{opacity:0.55;cursor:default}',
  '.qx-btn.qx-on{background:#e5efff;border-color:#c7dcff;color:#0b4fbf}',
  '.qx-btn.qx-off{background:#fff1f0;border-color:#ffcfcc;color:#b42318}',
  '.qx-btn.qx-primary{background:#0068ff;border-color:#0068ff;color:#fff}',
  '.qx-btn.qx-primary:hover{background:#0056d6}',
  '.qx-tag{font-size:11px;border:1px solid #dfe2e7;border-radius:10px;padding:0 7px;color:#5b6675;background:#fff}',
  '.qx-tag-off{color:#b42318;border-color:#ffcfcc;background:#fff1f0}',
  '.qx-note-snip{flex:1 1 120px;min-width:0;color:#5b6675;font-size:12px;white-space:nowrap;overflow:hidden;text-overflow:ellipsis;cursor:pointer;border-left:3px solid #ffd666;padding-left:8px}',
  '.qx-note-wrap{flex:1 1 100%;display:flex;flex-direction:column;gap:2px}',
  `.qx-note{width:100%;box-sizing:border-box;min-height:56px;max-height:160px;resize:vertical;border:1px solid #dfe2e7;border-radius:8px;padding:6px 8px;${FONT};background:#fffbe6}`,
  '.qx-note-status{font-size:11px;color:#8b95a5;text-align:right;min-height:14px}',
  `.qx-pop{position:fixed;z-index:2147483500;background:#fff;border:1px solid #e4e8ec;border-radius:12px;box-shadow:0 8px 30px rgba(0,0,0,0.18);padding:12px 14px;min-width:300px;max-width:420px;display:flex;flex-direction:column;gap:8px;${FONT};color:#1c2430}`,
  '.qx-pop-title{font-weight:700;font-size:14px}',
  '.qx-pop-row{display:flex;flex-direction:row;flex-wrap:wrap;gap:6px;align-items:center}',
  '.qx-radio{display:flex;align-items:flex-start;gap:4px;cursor:pointer}',
  `.qx-select,.qx-input{border:1px solid #dfe2e7;border-radius:8px;padding:4px 8px;${FONT};max-width:100%;background:#fff;color:#1c2430}`,
  '.qx-select{margin-left:22px}',
  '.qx-hint{color:#8b95a5;font-size:12px;white-space:pre-wrap}',
  '.qx-grid{display:grid;grid-template-columns:repeat(3,1fr);gap:6px}',
  `#qx-toast{position:fixed;left:50%;transform:translateX(-50%);bottom:96px;z-index:2147483550;background:#1c2430;color:#fff;padding:9px 16px;border-radius:10px;box-shadow:0 6px 24px rgba(0,0,0,0.25);${FONT};max-width:70%;display:none}`,
  '#qx-toast.qx-err{background:#b42318}',
].join('\n');

export function ensureQuickStyle() {
  if (document.getElementById('qx-style')) return;
  const style = document.createElement('style');
  style.id = 'qx-style';
  style.textContent = QX_STYLE_RULES;
  (document.head || document.documentElement).appendChild(style);
}
