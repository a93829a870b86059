// System-wide keyboard shortcuts through the host's global-shortcut service.
//
// The wire (shared with the host's src/platform/qt/service_global_shortcut.cpp):
//   plugin:global-shortcut|register {shortcuts: string[], handler: Channel} -> null
//     The page registers one accelerator per call. Events on `handler`:
//     {shortcut: string (the accelerator as registered), id: number, state: "Pressed" | "Released"}.
//     Errors: a malformed accelerator (the grammar's text), "already registered", a grab that
//     another client holds (a clear text; nothing is registered).
//   plugin:global-shortcut|unregister {shortcuts: string[]} -> null; idempotent.
// Registrations belong to the page's document: a reload drops them.
import { Channel, invoke } from "./host";

export type ShortcutState = "Pressed" | "Released";

export interface ShortcutEvent {
  shortcut: string;
  id: number;
  state: ShortcutState;
}

/** Registers one accelerator; the handler sees each press and release. */
export function registerShortcut(accelerator: string, handler: (event: ShortcutEvent) => void): Promise<void> {
  let channel: Channel<ShortcutEvent>;
  try {
    channel = new Channel<ShortcutEvent>(handler);
  } catch (error) {
    return Promise.reject(error instanceof Error ? error.message : String(error));
  }
  return invoke<null>("plugin:global-shortcut|register", { shortcuts: [accelerator], handler: channel }).then(() => {});
}

/** Removes the accelerators in one call; unknown ones are ignored by the host. */
export function unregisterShortcuts(accelerators: readonly string[]): Promise<void> {
  return invoke<null>("plugin:global-shortcut|unregister", { shortcuts: [...accelerators] }).then(() => {});
}
