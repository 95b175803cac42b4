import { useLayoutEffect, useRef } from 'react';
import { errorText } from '../lib/errors.js';
import { showToast } from '../lib/toast.js';
import { queueViewport } from './viewportQueue.js';

function rectOf(el) {
  const r = el.getBoundingClientRect();
  return { x: r.left, y: r.top, w: r.width, h: r.height };
}

const sameRect = (a, b) => a && b && a.x === b.x && a.y === b.y && a.w === b.w && a.h === b.h;

// The Zalo tab's box. The core lays the account's Zalo web view over it, so the box reports its
// rectangle (CSS pixels of the page, which fills the window from its top-left corner) when it
// appears, whenever it or the window changes size, and asks the core to put the view away when
// it goes.
export function ZaloHost({ account }) {
  const box = useRef(null);
  const accountId = account.id;

  useLayoutEffect(() => {
    const el = box.current;
    let shown = true;
    let last = null;

    const send = (rect) => {
      last = rect;
      queueViewport(accountId, rect).catch((e) => {
        if (shown) showToast(errorText(e));
      });
    };
    const leave = () => {
      if (!shown) return;
      shown = false;
      observer.disconnect();
      window.removeEventListener('resize', onWindowResize);
      window.removeEventListener('pagehide', leave);
      queueViewport(accountId, null).catch(() => {});
    };
    const onWindowResize = () => send(rectOf(el));
    // The observer also reports the size it finds when observation starts; that one was sent.
    const observer = new ResizeObserver(() => {
      const rect = rectOf(el);
      if (!sameRect(rect, last)) send(rect);
    });

    send(rectOf(el));
    observer.observe(el);
    window.addEventListener('resize', onWindowResize);
    window.addEventListener('pagehide', leave);
    return leave;
  }, [accountId]);

  return (
    <div className="zalo-host" ref={box}>
      <div className="muted small zalo-host-note">{`Đang mở Zalo của "${account.name}"…`}</div>
    </div>
  );
}
