// Titles of the settings pages, by page key.
import { localize } from "../i18n/uiLanguage";

export type SettingsPageKey =
  | "budget"
  | "pair"
  | "main"
  | "voice"
  | "advanced"
  | "language"
  | "support"
  | "appearance"
  | "preflight"
  | "screenshot"
  | "transcript"
  | "knowledge"
  | "models"
  | "review"
  | "account";

/** The Chinese source texts; show them through `settingsPageTitle`. */
export const SETTINGS_PAGE_TITLES: Readonly<Record<SettingsPageKey, string>> = Object.freeze({
  budget: "面试积分预估",
  pair: "双端互联",
  main: "设置",
  voice: "语音设置",
  advanced: "高级设置",
  language: "语言设置",
  support: "联系客服",
  appearance: "外观与快捷键",
  preflight: "设备与面试资料",
  screenshot: "截图预览",
  transcript: "实时转录",
  knowledge: "知识库",
  models: "模型快捷切换",
  review: "复盘",
  account: "账户",
});

/** A page's title in the interface language. */
export function settingsPageTitle(key: SettingsPageKey): string {
  switch (key) {
    case "budget": return localize("面试积分预估");
    case "pair": return localize("双端互联");
    case "main": return localize("设置");
    case "voice": return localize("语音设置");
    case "advanced": return localize("高级设置");
    case "language": return localize("语言设置");
    case "support": return localize("联系客服");
    case "appearance": return localize("外观与快捷键");
    case "preflight": return localize("设备与面试资料");
    case "screenshot": return localize("截图预览");
    case "transcript": return localize("实时转录");
    case "knowledge": return localize("知识库");
    case "models": return localize("模型快捷切换");
    case "review": return localize("复盘");
    case "account": return localize("账户");
  }
}
