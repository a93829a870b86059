// The region-selection window's page: a surface over the whole window on which two primary
// clicks pick the rectangle to capture. Escape, a right click or the cancel button give up.
// Only one answer is on its way at a time; a failed one may be sent again. The page calls
// nothing but finish_region_capture and writes nothing.
import { useCallback, useEffect, useRef, useState, type MouseEvent, type PointerEvent } from "react";
import { localize, useUiLanguage } from "../i18n/uiLanguage";
import { errorText } from "../platform/host";
import {
  clampCorner,
  finishRegionCapture,
  isRegionLargeEnough,
  regionBetween,
  type Corner,
  type Region,
} from "./regionWindow";

function cornerOf(event: PointerEvent<HTMLElement>): Corner {
  return clampCorner({ x: event.clientX, y: event.clientY }, window.innerWidth, window.innerHeight);
}

export function RegionCaptureOverlay() {
  useUiLanguage();
  const [anchor, setAnchor] = useState<Corner | null>(null);
  const [pointer, setPointer] = useState<Corner | null>(null);
  const [error, setError] = useState("");
  const sending = useRef(false);

  const finish = useCallback((selection: Region | null) => {
    if (sending.current) return;
    sending.current = true;
    finishRegionCapture(selection).catch((failure: unknown) => {
      sending.current = false;
      setError(errorText(failure));
    });
  }, []);

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === "Escape") finish(null);
    };
    document.addEventListener("keydown", onKeyDown);
    return () => document.removeEventListener("keydown", onKeyDown);
  }, [finish]);

  const onContextMenu = (event: MouseEvent<HTMLElement>) => {
    event.preventDefault();
    finish(null);
  };

  const onPointerDown = (event: PointerEvent<HTMLElement>) => {
    if (event.button !== 0) return;
    if (event.target instanceof Element && event.target.closest("button")) return;
    const corner = cornerOf(event);
    if (!anchor) {
      setAnchor(corner);
      setPointer(corner);
      return;
    }
    const region = regionBetween(anchor, corner);
    if (!isRegionLargeEnough(region)) {
      setError(localize("选区太小，请重新选择第二个角"));
      return;
    }
    finish(region);
  };

  const box = anchor && pointer ? regionBetween(anchor, pointer) : null;
  return (
    <div
      className="region-capture-surface"
      aria-label={localize("截图选区")}
      onPointerDown={onPointerDown}
      onPointerMove={(event) => setPointer(cornerOf(event))}
      onContextMenu={onContextMenu}
    >
      <div className="region-capture-hint" role="status">
        <strong>{localize("截图模式")}</strong>
        <span>{anchor ? localize("点击第二个角 2/2") : localize("点击第一个角 1/2")}</span>
        <button type="button" onClick={() => finish(null)}>
          {localize("取消 · Esc")}
        </button>
        {error ? <span role="alert">{localize(error)}</span> : null}
      </div>
      {box ? (
        <div
          className="region-capture-selection"
          style={{ left: box.x, top: box.y, width: box.width, height: box.height }}
        />
      ) : null}
    </div>
  );
}
