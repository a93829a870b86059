// Text reports saved into the user's Downloads folder by the host.
//   "save_text_download" {content, filename} -> the full path of the new file
// The host names the file "<unix ms>-<filename>" and never replaces an existing one; it
// refuses names outside [A-Za-z0-9._-], longer than 120 bytes, or not ending in ".md"/".txt".
import { invoke } from "./host";

/** Resolves with the path written; rejects with the host's text (outside the shell too). */
export function saveTextDownload(content: string, filename: string): Promise<string> {
  return invoke<string>("save_text_download", { content, filename });
}
