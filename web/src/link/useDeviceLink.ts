// The phone link as a hook: one controller for the page's life, fed the latest answer,
// transcript, desktop state and command handler on every render. The link follows the
// session: a renewed token carries on with the link, signing out (an empty token) ends it.
import { useCallback, useEffect, useRef, useState } from "react";
import { API_ORIGIN } from "../api/client";
import { getUiLanguage } from "../i18n/uiLanguage";
import { READER_SCROLL_EVENT } from "../overlay/useFloatingControls";
import { IDLE_LINK_STATE, LinkController, type LinkInputs, type LinkState } from "./linkController";
import type { LinkSegment, PhoneAction } from "./linkProtocol";

export interface DeviceLinkOptions {
  accessToken: string;
  answer: string;
  source: string;
  segments: readonly LinkSegment[];
  desktopState: unknown;
  onCommand: (command: PhoneAction) => Promise<void> | void;
}

export interface DeviceLink extends LinkState {
  setSyncTranscript: (on: boolean) => void;
  start: () => void;
  stop: () => void;
}

export function useDeviceLink({ accessToken, answer, source, segments, desktopState, onCommand }: DeviceLinkOptions): DeviceLink {
  const inputs = useRef<LinkInputs>({ answer, source, segments, desktopState, onCommand });
  inputs.current = { answer, source, segments, desktopState, onCommand };
  const [state, setState] = useState<LinkState>(IDLE_LINK_STATE);
  const controller = useRef<LinkController | null>(null);
  controller.current ??= new LinkController({ apiOrigin: API_ORIGIN, language: getUiLanguage }, () => inputs.current, setState);

  useEffect(() => {
    const link = controller.current!;
    link.reset();
    const onScroll = (event: Event) => link.readerScroll((event as CustomEvent<unknown>).detail);
    window.addEventListener(READER_SCROLL_EVENT, onScroll);
    return () => {
      window.removeEventListener(READER_SCROLL_EVENT, onScroll);
      link.dispose();
    };
  }, []);

  useEffect(() => {
    controller.current!.setAccessToken(accessToken);
  }, [accessToken]);

  const start = useCallback(() => controller.current!.start(), []);
  const stop = useCallback(() => controller.current!.reset(), []);
  const setSyncTranscript = useCallback((on: boolean) => controller.current!.setSyncTranscript(on), []);
  return { ...state, setSyncTranscript, start, stop };
}
