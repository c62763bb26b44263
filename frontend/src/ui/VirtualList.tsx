import { useEffect, useRef, useState, type ReactNode, type RefObject } from 'react';

const FILL_MIN = 200;
const FILL_MARGIN = 24;

// The height from `el`'s top to the window's bottom, kept up to date.
function useFillHeight(el: RefObject<HTMLDivElement | null>, on: boolean): number {
  const [h, setH] = useState(FILL_MIN);
  useEffect(() => {
    if (!on) return;
    const measure = () => {
      const top = el.current?.getBoundingClientRect().top ?? 0;
      setH(Math.max(FILL_MIN, Math.floor(window.innerHeight - top - FILL_MARGIN)));
    };
    measure();
    window.addEventListener('resize', measure);
    return () => window.removeEventListener('resize', measure);
  }, [el, on]);
  return h;
}

// A fixed-row-height list that renders only the rows in view. A height of
// 'fill' takes the window's height below the list's top.
export function VirtualList<T>(props: {
  items: readonly T[];
  rowHeight: number;
  height: number | 'fill';
  render: (item: T, index: number) => ReactNode;
  rowKey: (item: T, index: number) => string | number;
  label: string;
  overscan?: number;
  // A row to keep in view (keyboard selection).
  activeIndex?: number;
}) {
  const { items, rowHeight, render, rowKey } = props;
  const overscan = props.overscan ?? 8;
  const [top, setTop] = useState(0);
  const box = useRef<HTMLDivElement>(null);
  const filled = useFillHeight(box, props.height === 'fill');
  const height = props.height === 'fill' ? filled : props.height;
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
