// The strip of queued screenshots above the toolbar.
import { memo } from "react";
import { localize, useUiLanguage } from "../i18n/uiLanguage";
import { FloatIcon } from "./FloatIcon";

/** One queued screenshot: its id and a data URL of the image. */
export interface ScreenshotImage {
  id: string;
  data: string;
}

export interface ScreenshotQueueProps {
  images: readonly ScreenshotImage[];
  busy: boolean;
  onDelete: (index: number) => void;
}

export const ScreenshotQueue = memo(function ScreenshotQueue({ images, busy, onDelete }: ScreenshotQueueProps) {
  // Memoised on its props, so it follows the interface language by itself.
  useUiLanguage();
  if (images.length === 0) return null;
  return (
    <div className="screenshot-queue" aria-label={localize("截图预览列表")}>
      {images.map((image, index) => (
        <div key={image.id} className="screenshot-thumbnail" data-mouse-interactive="true">
          <img src={image.data} alt={localize("截图 {0}", index + 1)} draggable={false} />
          {busy ? (
            <span className="screenshot-thumbnail-spinner" role="status" aria-label={localize("正在处理")} />
          ) : (
            <button
              type="button"
              className="screenshot-thumbnail-delete"
              aria-label={localize("删除截图 {0}", index + 1)}
              onClick={() => onDelete(index)}
            >
              <FloatIcon name="close" size={12} />
            </button>
          )}
        </div>
      ))}
    </div>
  );
});
