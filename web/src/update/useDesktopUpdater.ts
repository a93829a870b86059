// The self-update: checks at start (the first one installs what it finds), after 30 s, every
// hour and when the network comes back; installs only while `canInstall` holds, reading it
// again after the download and before the restart. The version being installed is kept in
// storage, so a package that did not take is announced but never installed by itself again.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../auth/errorText";
import { localize } from "../i18n/uiLanguage";
import { relaunch, getVersion } from "../platform/services";
import { checkForHostUpdate, downloadHostUpdate, installHostUpdate, releaseHostUpdate } from "../platform/updater";
import {
  DownloadProgress,
  INITIAL_UPDATE_STATE,
  InvalidUpdateAnswer,
  answerHandle,
  compareVersions,
  readFoundUpdate,
  type FoundUpdate,
  type UpdateState,
} from "./updateState";

export const UPDATE_CHECK_TIMEOUT_MS = 10_000;
export const FIRST_CHECK_MS = 500;
export const SECOND_CHECK_MS = 30_000;
export const PERIODIC_CHECK_MS = 3_600_000;

/** Storage key of the version whose install last ran (bare text). */
export const UPDATE_ATTEMPT_KEY = "cvn.desktop.update-attempt";

const NOT_NOW = "请先完成当前操作，再安装更新。";
const CHECK_FAILED = "暂时无法检查更新";
const INSTALL_FAILED = "更新安装失败";

export interface DesktopUpdater extends UpdateState {
  checkForUpdate: (silent?: boolean, autoInstall?: boolean) => Promise<void>;
  installUpdate: () => Promise<void>;
}

type Phase = "idle" | "checking" | "installing";

function readAttempt(): string | null {
  try {
    return globalThis.localStorage?.getItem(UPDATE_ATTEMPT_KEY) ?? null;
  } catch {
    return null;
  }
}

function writeAttempt(version: string | null): void {
  try {
    if (version === null) globalThis.localStorage?.removeItem(UPDATE_ATTEMPT_KEY);
    else globalThis.localStorage?.setItem(UPDATE_ATTEMPT_KEY, version);
  } catch {
    // Without storage a package that does not take may be offered for installing again.
  }
}

const release = (rid: number) => void releaseHostUpdate(rid).catch(() => {});

export function useDesktopUpdater(canInstall = true): DesktopUpdater {
  const [view, setView] = useState<UpdateState>(INITIAL_UPDATE_STATE);
  const mounted = useRef(false);
  const phase = useRef<Phase>("idle");
  const pending = useRef<FoundUpdate | null>(null);
  // Installed, only the restart is left to do.
  const installed = useRef<FoundUpdate | null>(null);
  const restartWaiting = useRef(false);
  const canInstallRef = useRef(canInstall);
  canInstallRef.current = canInstall;
  const currentVersion = useRef("");

  const patch = useCallback((change: Partial<UpdateState>) => {
    if (mounted.current) setView((previous) => ({ ...previous, ...change }));
  }, []);

  const restart = useCallback(async () => {
    // Installed while the user was idle, busy now: the restart waits until they are idle.
    if (!canInstallRef.current) {
      restartWaiting.current = true;
      return;
    }
    restartWaiting.current = false;
    try {
      await relaunch();
    } catch (failure) {
      phase.current = "idle";
      patch({ state: "available", error: errorText(failure, INSTALL_FAILED) });
    }
  }, [patch]);

  const install = useCallback(
    async (update: FoundUpdate) => {
      if (phase.current === "installing") return;
      if (!canInstallRef.current) {
        patch({ state: "available", error: localize(NOT_NOW) });
        return;
      }
      phase.current = "installing";
      patch({ state: "installing", error: "", progress: null });
      try {
        const progress = new DownloadProgress();
        await downloadHostUpdate(update.rid, (event) => {
          const shown = progress.apply(event);
          if (shown !== undefined) patch({ progress: shown });
        });
        if (progress.malformed) throw new InvalidUpdateAnswer();
        if (!canInstallRef.current) {
          phase.current = "idle";
          patch({ state: "available", error: localize(NOT_NOW) });
          return;
        }
        await installHostUpdate(update.rid);
      } catch (failure) {
        phase.current = "idle";
        patch({ state: "available", error: errorText(failure, INSTALL_FAILED) });
        return;
      }
      installed.current = update;
      writeAttempt(update.version);
      await restart();
    },
    [patch, restart],
  );

  // The first check's own install is skipped for a version that was installed before and
  // still is not running: installing it again would restart into the same old version.
  const installDidNotTake = (update: FoundUpdate) => {
    if (readAttempt() !== update.version) return false;
    const running = update.currentVersion || currentVersion.current;
    const order = compareVersions(running, update.version);
    return order === null || order < 0;
  };

  const checkForUpdate = useCallback(
    async (silent = false, autoInstall = false) => {
      if (phase.current !== "idle" || installed.current) return;
      phase.current = "checking";
      patch(silent ? { error: "" } : { state: "checking", error: "" });
      try {
        const answer = await checkForHostUpdate(UPDATE_CHECK_TIMEOUT_MS);
        let found: FoundUpdate | null = null;
        if (answer !== null) {
          try {
            found = readFoundUpdate(answer);
          } catch (refused) {
            const handle = typeof answer === "object" ? answerHandle(answer) : null;
            if (handle !== null) release(handle);
            throw refused;
          }
        }
        const previous = pending.current;
        pending.current = found;
        if (previous && previous.rid !== found?.rid) release(previous.rid);
        if (!found) {
          writeAttempt(null);
          patch({ version: "", notes: "", state: "current" });
          return;
        }
        patch({ version: found.version, notes: found.notes });
        if (autoInstall && !installDidNotTake(found)) {
          phase.current = "idle";
          await install(found);
          return;
        }
        patch({ state: "available" });
      } catch (failure) {
        if (!silent || autoInstall) patch({ error: errorText(failure, CHECK_FAILED), state: "error" });
      } finally {
        if (phase.current === "checking") phase.current = "idle";
      }
    },
    [install, patch],
  );

  const installUpdate = useCallback(async () => {
    if (installed.current) {
      if (phase.current === "installing") return;
      phase.current = "installing";
      patch({ state: "installing", error: "" });
      await restart();
      return;
    }
    const update = pending.current;
    if (update) await install(update);
  }, [install, patch, restart]);

  useEffect(() => {
    if (canInstall && restartWaiting.current) void restart();
  }, [canInstall, restart]);

  useEffect(() => {
    mounted.current = true;
    getVersion().then(
      (version) => {
        if (typeof version !== "string") return;
        currentVersion.current = version;
        patch({ currentVersion: version });
      },
      () => {},
    );
    const first = window.setTimeout(() => void checkForUpdate(true, true), FIRST_CHECK_MS);
    const second = window.setTimeout(() => void checkForUpdate(true), SECOND_CHECK_MS);
    const periodic = window.setInterval(() => void checkForUpdate(true), PERIODIC_CHECK_MS);
    const online = () => void checkForUpdate(true);
    window.addEventListener("online", online);
    return () => {
      mounted.current = false;
      window.clearTimeout(first);
      window.clearTimeout(second);
      window.clearInterval(periodic);
      window.removeEventListener("online", online);
    };
  }, [checkForUpdate, patch]);

  return { ...view, checkForUpdate, installUpdate };
}
