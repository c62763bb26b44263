import { useEffect, useRef, useState, type ReactNode } from 'react';

// A fixed-row-height list that renders only the rows in view.
export function VirtualList<T>(props: {
  items: readonly T[];
  rowHeight: number;
  height: number;
  render: (item: T, index: number) => ReactNode;
  rowKey: (item: T, index: number) => string | number;
  label: string;
  overscan?: number;
  // A row to keep in view (keyboard selection).
  activeIndex?: number;
}) {
  const { items, rowHeight, height, render, rowKey } = props;
  const overscan = props.overscan ?? 8;
  const [top, setTop] = useState(0);
  const box = useRef<HTMLDivElement>(null);
  const active = props.activeIndex;
  useEffect(() => {
    const el = box.current;
    if (active == null || !el) return;
    const y = active * rowHeight;
    if (y < el.scrollTop) el.scrollTop = y;
    else if (y + rowHeight > el.scrollTop + height) el.scrollTop = y + rowHeight - height;
  }, [active, rowHeight, height]);
  const first = Math.max(0, Math.floor(top / rowHeight) - overscan);
  const last = Math.min(items.length, Math.ceil((top + height) / rowHeight) + overscan);
  const rows: ReactNode[] = [];
  for (let i = first; i < last; i++) {
    rows.push(
      <div
        key={rowKey(items[i], i)}
        className="vrow"
        role="listitem"
        style={{ position: 'absolute', top: i * rowHeight, height: rowHeight, left: 0, right: 0 }}
      >
        {render(items[i], i)}
      </div>,
    );
  }
  return (
    <div
      ref={box}
      className="vlist"
      role="list"
      aria-label={props.label}
      tabIndex={0}
      style={{ height, overflowY: 'auto', position: 'relative' }}
      onScroll={(e) => setTop((e.target as HTMLDivElement).scrollTop)}
    >
      <div style={{ height: items.length * rowHeight, position: 'relative' }}>{rows}</div>
    </div>
  );
}
