// The selected screenshot with a crop mode: a drag over the image picks a rectangle (kept in
// fractions of the shown image), and keeping it copies those pixels one to one into a new image.
import { useEffect, useRef, useState, type PointerEvent } from "react";
import { localize } from "../i18n/uiLanguage";
import { cropImage } from "./imageEncoding";
import { canKeepCrop, fractionIn, rectBetween, type Point } from "./screenshotRules";

export interface ScreenshotCropperProps {
  data: string;
  onCrop: (dataUrl: string) => void;
  disabled?: boolean;
}

const percent = (fraction: number) => `${fraction * 100}%`;

export function ScreenshotCropper({ data, onCrop, disabled = false }: ScreenshotCropperProps) {
  const imageRef = useRef<HTMLImageElement>(null);
  const mounted = useRef(true);
  const [cropping, setCropping] = useState(false);
  const [corners, setCorners] = useState<{ start: Point; end: Point } | null>(null);
  // The source whose image has loaded with a size; a new source is not ready until it loads.
  const [loadedSource, setLoadedSource] = useState("");
  const [keeping, setKeeping] = useState(false);
  const [alert, setAlert] = useState("");

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const rect = corners ? rectBetween(corners.start, corners.end) : null;
  const canKeep = !disabled && !keeping && loadedSource === data && canKeepCrop(rect);

  const pointAt = (event: PointerEvent<HTMLImageElement>) =>
    fractionIn(event.currentTarget.getBoundingClientRect(), event.clientX, event.clientY);

  const onPointerDown = (event: PointerEvent<HTMLImageElement>) => {
    if (!cropping || disabled) return;
    event.preventDefault();
    const point = pointAt(event);
    setCorners({ start: point, end: point });
    try {
      event.currentTarget.setPointerCapture(event.pointerId);
    } catch {
      // A pointer that is already gone cannot be captured; the press still counts.
    }
  };

  const onPointerMove = (event: PointerEvent<HTMLImageElement>) => {
    if (!cropping || disabled || event.buttons === 0 || !corners) return;
    const end = pointAt(event);
    setCorners((current) => (current ? { start: current.start, end } : current));
  };

  const leaveCrop = () => {
    setCropping(false);
    setCorners(null);
  };

  const keep = async () => {
    const image = imageRef.current;
    if (!image || !rect || !canKeep) return;
    setKeeping(true);
    let cropped: string | null = null;
    try {
      cropped = await cropImage(image, rect);
    } catch {
      cropped = null;
    }
    if (!mounted.current) return;
    setKeeping(false);
    if (!cropped) {
      setAlert(localize("图片内容过大，请先裁剪。"));
      return;
    }
    setAlert("");
    onCrop(cropped);
    leaveCrop();
  };

  return (
    <div className="screenshot-cropper">
      {alert ? (
        <p className="screenshot-crop-alert" role="alert">
          {alert}
        </p>
      ) : null}
      <div className={`screenshot-crop-frame${cropping ? " is-cropping" : ""}`}>
        <img
          ref={imageRef}
          className="screenshot-crop-image"
          src={data}
          alt={localize("截图预览")}
          draggable={false}
          onLoad={(event) => {
            const image = event.currentTarget;
            setLoadedSource(image.naturalWidth > 0 && image.naturalHeight > 0 ? data : "");
          }}
          onError={() => setLoadedSource("")}
          onPointerDown={onPointerDown}
          onPointerMove={onPointerMove}
        />
        {cropping && rect ? (
          <div
            className="screenshot-crop-selection"
            style={{ left: percent(rect.x), top: percent(rect.y), width: percent(rect.width), height: percent(rect.height) }}
          />
        ) : null}
      </div>
      <div className="screenshot-crop-actions">
        {cropping ? (
          <>
            <button type="button" className="screenshot-crop-keep" disabled={!canKeep} onClick={() => void keep()}>
              {localize("保留选区")}
            </button>
            <button type="button" className="screenshot-crop-cancel" onClick={leaveCrop}>
              {localize("取消裁剪")}
            </button>
            <span className="screenshot-crop-hint">{localize("拖动选择题目区域")}</span>
          </>
        ) : (
          <button type="button" className="screenshot-crop-start" disabled={disabled} onClick={() => setCropping(true)}>
            {localize("裁剪题目区域")}
          </button>
        )}
      </div>
    </div>
  );
}
