// The settings page "pair": the link's status, the QR code of the phone page's address with
// the address itself to copy or open, the transcript switch once connected, and the
// buttons that start, renew and end the link.
import { useEffect, useId, useRef, useState } from "react";
import QRCode from "qrcode";
import { localize } from "../i18n/uiLanguage";
import { openUrl } from "../platform/services";
import type { LinkStatus } from "./linkController";
import type { DeviceLink } from "./useDeviceLink";
import "../styles/link.css";

export interface DeviceLinkPanelProps {
  link: DeviceLink;
}

const QR_OPTIONS = { width: 256, margin: 2, errorCorrectionLevel: "M" } as const;

function statusText(status: LinkStatus, hasUrl: boolean): string {
  switch (status) {
    case "idle":
      return localize("未开启");
    case "creating":
      return hasUrl ? localize("扫码连接 · 正在准备直连") : localize("正在生成二维码…");
    case "waiting":
      return localize("等待手机扫码");
    case "connecting":
      return localize("正在建立直连");
    case "connected":
      return localize("双端已连接");
    case "failed":
      return localize("连接异常");
  }
}

interface QrImage {
  url: string;
  image: string;
  failed: boolean;
}

async function copyText(text: string, field: HTMLInputElement | null): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // Without the clipboard API the selected field is copied the old way.
    field?.select();
    try {
      return document.execCommand("copy");
    } catch {
      return false;
    }
  }
}

export function DeviceLinkPanel({ link }: DeviceLinkPanelProps) {
  const { status, error, url, syncTranscript } = link;
  const [qr, setQr] = useState<QrImage | null>(null);
  const [message, setMessage] = useState("");
  const fieldId = useId();
  const field = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!url) return;
    let current = true;
    QRCode.toDataURL(url, QR_OPTIONS).then(
      (image) => {
        if (current) setQr({ url, image, failed: false });
      },
      () => {
        if (current) setQr({ url, image: "", failed: true });
      },
    );
    return () => {
      current = false;
    };
  }, [url]);

  useEffect(() => setMessage(""), [url]);

  const qrForUrl = qr && qr.url === url ? qr : null;

  return (
    <section className={`device-link device-link-${status}`}>
      <div className="device-link-status">
        <span role="status">{statusText(status, url !== "")}</span>
        {status !== "idle" ? (
          <button type="button" onClick={link.stop}>
            {localize("断开")}
          </button>
        ) : null}
      </div>

      {url ? (
        <div className="device-link-code">
          {qrForUrl?.failed ? (
            <p className="device-link-message">{localize("二维码生成失败，请重新生成。")}</p>
          ) : qrForUrl ? (
            <img className="device-link-qr" src={qrForUrl.image} width={112} height={112} alt={localize("手机扫码连接")} />
          ) : (
            <p className="device-link-muted">{localize("二维码加载中…")}</p>
          )}
          <label htmlFor={fieldId}>{localize("双端互联链接")}</label>
          <input ref={field} id={fieldId} className="device-link-url" readOnly value={url} onFocus={(event) => event.target.select()} />
          <p className="device-link-muted">{localize("手机浏览器扫码，无需安装 App。")}</p>
          <div className="device-link-actions">
            <button
              type="button"
              onClick={() =>
                void copyText(url, field.current).then((copied) =>
                  setMessage(copied ? localize("已复制") : localize("复制失败，请选择链接手动复制。")),
                )
              }
            >
              {localize("复制链接")}
            </button>
            <button type="button" disabled={status === "creating"} onClick={link.start}>
              {localize("重新生成")}
            </button>
            <button type="button" onClick={() => void openUrl(url).catch(() => setMessage(localize("打开失败，请复制链接。")))}>
              {localize("在浏览器打开 ↗")}
            </button>
          </div>
        </div>
      ) : null}

      {status === "connected" ? (
        <label className="device-link-switch">
          <input type="checkbox" role="switch" checked={syncTranscript} onChange={(event) => link.setSyncTranscript(event.target.checked)} />
          <span>{localize("同步转写")}</span>
        </label>
      ) : null}

      {error ? (
        <p className="device-link-error" role="alert">
          {localize(error)}
        </p>
      ) : message ? (
        <p className="device-link-message" role="status">
          {message}
        </p>
      ) : null}

      {!url && (status === "idle" || status === "failed") ? (
        <button type="button" className="device-link-start" onClick={link.start}>
          {status === "failed" ? localize("重新连接") : localize("生成二维码")}
        </button>
      ) : null}
    </section>
  );
}
