// The host's updater: checks the update manifest, downloads and verifies a package, installs
// it; the process service restarts the application afterwards.
//
// Wire of the host's updater service (src/platform/qt/update/service_updater.cpp); only this file
// knows it:
//   "plugin:updater|check"                {timeout?: ms, headers?: [name, value][]}
//                                         -> null (no newer version) | {rid, currentVersion,
//                                            version, date: string | null, body: string | null,
//                                            rawJson: object}
//   "plugin:updater|download"             {rid, onEvent: Channel} -> null once every byte has
//                                         arrived and the signature is verified; events:
//                                         {event: "Started", data: {contentLength: number | null}},
//                                         {event: "Progress", data: {chunkLength: number}},
//                                         {event: "Finished"}
//   "plugin:updater|install"              {rid} -> null (refused unless downloaded and verified)
//   "plugin:updater|download_and_install" {rid, onEvent: Channel} -> null
//   "plugin:resources|close"              {rid} -> null (drops the handle and its downloaded file)
// Every failure is the service's error string.
import { Channel, invoke } from "./host";

/** The answer of a check as the host sends it; its fields are read by the caller. */
export type UpdateCheckAnswer = Record<string, unknown> | null;

/** One message of a download, as the host sends it. */
export type UpdateDownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

/** Asks for a newer version than the running one; resolves null when there is none. */
export function checkForHostUpdate(timeoutMs: number): Promise<UpdateCheckAnswer> {
  return invoke<UpdateCheckAnswer>("plugin:updater|check", { timeout: timeoutMs });
}

/** Downloads the package of update `rid`, reporting progress; resolves once it is verified. */
export async function downloadHostUpdate(rid: number, onEvent: (event: UpdateDownloadEvent) => void): Promise<void> {
  await invoke("plugin:updater|download", { rid, onEvent: new Channel<UpdateDownloadEvent>(onEvent) });
}

/** Installs the downloaded and verified package of update `rid`. */
export async function installHostUpdate(rid: number): Promise<void> {
  await invoke("plugin:updater|install", { rid });
}

/** Releases an update handle and its downloaded file. */
export async function releaseHostUpdate(rid: number): Promise<void> {
  await invoke("plugin:resources|close", { rid });
}
