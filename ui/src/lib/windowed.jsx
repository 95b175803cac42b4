import { useCallback, useLayoutEffect, useState } from 'react';
import { flushSync } from 'react-dom';
import { useVirtualizer } from '@tanstack/react-virtual';

// Long lists are drawn windowed: only the rows in and near the view are in the page, the rest is
// stood in for by empty space above and below them, so a list of any length scrolls and draws
// like a short one. Rows stay in the normal flow (tables keep their columns) and are measured
// as drawn, so rows of different heights are fine.

const OVERSCAN = 10;
const idOf = (row) => row.id;

// The list `rows`, each keyed by `keyOf(row)` (its id unless given; a function that never changes), inside the
// scrolling element `scrollRef`. When that element holds more than the rows (a toolbar above a
// table), `startRef` is the element that the rows begin in (the table body). Returns the rows to
// draw (`items`: {index, key}), the empty space before and after them in pixels, and `measure`,
// the ref each drawn row element takes, with its index in `data-index`. The layout of the whole
// list is worked out again only when `rows` changes, not on every scroll or drawing.
export function useWindowed({ rows, keyOf = idOf, estimate, scrollRef, startRef = null }) {
  const [margin, setMargin] = useState(0);
  const itemKey = useCallback((i) => keyOf(rows[i]), [rows, keyOf]);
  const v = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => estimate,
    getItemKey: itemKey,
    overscan: OVERSCAN,
    scrollMargin: margin,
  });

  // Where the rows begin inside the scrolling element, read again when the rows change (reading
  // it makes the engine lay the page out, too dear for every drawing).
  useLayoutEffect(() => {
    const box = scrollRef.current;
    const start = startRef && startRef.current;
    if (!box || !start) return;
    const top = start.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop;
    if (Math.abs(top - margin) >= 1) setMargin(top);
  }, [rows, scrollRef, startRef, margin]);

  const items = v.getVirtualItems();
  const total = v.getTotalSize();
  const first = items[0];
  const last = items[items.length - 1];
  return {
    items,
    before: first ? first.start - margin : 0,
    after: last ? Math.max(0, total - (last.end - margin)) : 0,
    measure: v.measureElement,
  };
}

// A list of `count` rows of `rowHeight` pixels each inside the scrolling element `scrollRef`, where
// the rows are the element's only content: the rows to draw, from `first` up to (not including)
// `last`, and the empty space before and after them in pixels. A scroll draws again only when it
// brings other rows into view, and at once, in the same frame.
export function useFixedWindow({ count, rowHeight, scrollRef, overscan = OVERSCAN }) {
  const [view, setView] = useState({ row: 0, height: 0 });
  useLayoutEffect(() => {
    const box = scrollRef.current;
    if (!box) return undefined;
    const read = () => {
      const next = { row: Math.floor(box.scrollTop / rowHeight), height: box.clientHeight };
      setView((cur) => (cur.row === next.row && cur.height === next.height ? cur : next));
    };
    const onScroll = () => flushSync(read);
    read();
    box.addEventListener('scroll', onScroll, { passive: true });
    const resized = new ResizeObserver(read);
    resized.observe(box);
    return () => {
      box.removeEventListener('scroll', onScroll);
      resized.disconnect();
    };
  }, [scrollRef, rowHeight]);
  const shown = Math.ceil(view.height / rowHeight) + 1;
  const first = Math.min(Math.max(0, view.row - overscan), count);
  const last = Math.min(count, view.row + shown + overscan);
  return { first, last, before: first * rowHeight, after: (count - last) * rowHeight };
}

// The empty space of a windowed table body, above or below the drawn rows.
export function SpacerRow({ height, columns }) {
  if (height <= 0) return null;
  return (
    <tr className="spacer" aria-hidden="true">
      <td colSpan={columns} style={{ height, padding: 0, border: 0 }} />
    </tr>
  );
}
