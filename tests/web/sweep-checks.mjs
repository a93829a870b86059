// What the page sweep asks of every screen, run inside the page (page.evaluate) with
// { english, fixedTexts, userData } (userData: selectors of what the service or the user
// wrote). Returns one line per fault found:
//   - text drawn outside its box: a text's glyphs reach beyond the box of an element that
//     holds them and does not clip (a box that scrolls or hides its overflow holds its text);
//   - a control in the browser's own look: the font or the face (background and border) of an
//     unstyled control of its kind, a serif font, a check box or slider in the engine's own
//     colours, or a scroll bar of the engine's own width;
//   - a word of a table cell broken across two lines (links may wrap anywhere);
//   - in the English interface, a Chinese character in a text or in a name, title, placeholder
//     or alternative text, unless it is one of the fixed texts or lies within user data.
export function inspectScreen({ english, fixedTexts, userData }) {
  const problems = [];
  const TOLERANCE = 1.5;
  const name = (element) => {
    const classes = typeof element.className === "string" && element.className ? `.${element.className.trim().split(/\s+/).join(".")}` : "";
    return `<${element.tagName.toLowerCase()}${element.id ? `#${element.id}` : ""}${classes}>`;
  };
  const snippet = (text) => JSON.stringify(text.trim().replace(/\s+/g, " ").slice(0, 48));
  const shown = (element) => element.checkVisibility({ visibilityProperty: true, checkVisibilityCSS: true });

  const texts = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const parent = node.parentElement;
    if (!parent || parent.closest("script, style, template")) continue;
    if (node.data.trim()) texts.push(node);
  }

  // Text outside its box.
  const styles = new Map();
  const styleOf = (element) => {
    let style = styles.get(element);
    if (!style) styles.set(element, (style = getComputedStyle(element)));
    return style;
  };
  const boxes = new Map();
  const boxOf = (element) => {
    let box = boxes.get(element);
    if (!box) boxes.set(element, (box = element.getBoundingClientRect()));
    return box;
  };
  for (const node of texts) {
    const parent = node.parentElement;
    if (parent.closest("option, select") || !shown(parent)) continue;
    // The visible runs only: a blank at the end of a wrapped line may hang past its box.
    const measures = [];
    for (const run of node.data.matchAll(/\S+/g)) {
      const range = document.createRange();
      range.setStart(node, run.index);
      range.setEnd(node, run.index + run[0].length);
      measures.push(...range.getClientRects());
    }
    for (const measured of measures) {
      if (measured.width === 0 || measured.height === 0) continue;
      // Glyph boxes run a little above and below a tight line; only the middle must stay in.
      const inset = measured.height / 4;
      const rect = { left: measured.left, right: measured.right, top: measured.top + inset, bottom: measured.bottom - inset };
      let fault = null;
      for (let element = parent; element && element !== document.documentElement; element = element.parentElement) {
        const style = styleOf(element);
        if (style.display === "inline" || style.display === "contents") continue;
        const box = boxOf(element);
        const outX = rect.left < box.left - TOLERANCE || rect.right > box.right + TOLERANCE;
        const outY = rect.top < box.top - TOLERANCE || rect.bottom > box.bottom + TOLERANCE;
        const clipsX = style.overflowX !== "visible";
        const clipsY = style.overflowY !== "visible";
        if ((outX && !clipsX) || (outY && !clipsY)) {
          fault = { element, box };
          break;
        }
        if (clipsX) {
          rect.left = Math.max(rect.left, box.left);
          rect.right = Math.min(rect.right, box.right);
        }
        if (clipsY) {
          rect.top = Math.max(rect.top, box.top);
          rect.bottom = Math.min(rect.bottom, box.bottom);
        }
        if (rect.left >= rect.right || rect.top >= rect.bottom) break;
      }
      if (fault) {
        const edges = ({ left, top, right, bottom }) => [left, top, right, bottom].map(Math.round).join(",");
        problems.push(`text ${snippet(node.data)} drawn outside ${name(fault.element)} (text ${edges(measured)}, box ${edges(fault.box)})`);
        break;
      }
    }
  }

  // Controls in the browser's own look, against the same controls without any style.
  const plain = bareControls();
  const SERIF = /^("?(serif|Times New Roman|Times|DejaVu Serif|Liberation Serif|Noto Serif[^,]*|Georgia)"?)(,|$)/i;
  for (const element of document.body.querySelectorAll("button, select, textarea, input")) {
    if (element.type === "hidden" || element.type === "file" || !shown(element)) continue;
    const style = getComputedStyle(element);
    const kind = element.tagName === "INPUT" ? (plain[element.type] ? element.type : "text") : element.tagName.toLowerCase();
    const bare = plain[kind];
    const what = `${name(element)} ${snippet(element.textContent || element.getAttribute("aria-label") || element.value || "")}`;
    const showsText = kind === "button" ? element.textContent.trim() !== "" : !["checkbox", "radio", "range"].includes(kind);
    if (showsText && SERIF.test(style.fontFamily.trim())) problems.push(`control ${what} in a serif font (${style.fontFamily})`);
    else if (showsText && style.fontFamily === bare.fontFamily) problems.push(`control ${what} in the browser's font (${style.fontFamily})`);
    if (kind === "checkbox" || kind === "radio" || kind === "range") {
      if (style.appearance !== "none" && style.accentColor === "auto") problems.push(`control ${what} in the engine's colours`);
    } else if (
      style.backgroundColor === bare.backgroundColor &&
      style.borderTopStyle === bare.borderTopStyle &&
      style.borderTopColor === bare.borderTopColor
    ) {
      problems.push(`control ${what} with the browser's face (${style.backgroundColor}, ${style.borderTopStyle} ${style.borderTopColor})`);
    }
  }
  for (const element of document.body.querySelectorAll("*")) {
    const style = getComputedStyle(element);
    const scrolls = (style.overflowY === "auto" || style.overflowY === "scroll") && element.scrollHeight > element.clientHeight;
    if (!scrolls || !shown(element)) continue;
    const bar = element.offsetWidth - element.clientWidth - element.clientLeft * 2;
    if (bar >= plain.scrollbar) problems.push(`scroll bar of ${name(element)} in the engine's own look (${bar} px)`);
  }

  // Words of table cells.
  const segmenter = new Intl.Segmenter(english ? "en" : "zh", { granularity: "word" });
  for (const node of texts) {
    const cell = node.parentElement.closest("td, th");
    if (!cell || node.parentElement.closest("a") || !shown(cell)) continue;
    for (const { segment, index, isWordLike } of segmenter.segment(node.data)) {
      if (!isWordLike || segment.length < 2) continue;
      const range = document.createRange();
      range.setStart(node, index);
      range.setEnd(node, index + segment.length);
      const lines = new Set(
        Array.from(range.getClientRects())
          .filter((rect) => rect.width > 0)
          .map((rect) => Math.round(rect.top)),
      );
      if (lines.size > 1) {
        problems.push(`word ${JSON.stringify(segment)} of ${name(cell)} broken across lines`);
        break;
      }
    }
  }

  // Chinese in the English interface.
  if (english) {
    const CHINESE = /[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff]/;
    const fixed = new Set(fixedTexts);
    const written = userData.join(", ");
    const foreign = (text) => CHINESE.test(text) && !fixed.has(text.trim());
    for (const node of texts) {
      if (foreign(node.data) && !node.parentElement.closest(written)) {
        problems.push(`Chinese text ${snippet(node.data)} in ${name(node.parentElement)}`);
      }
    }
    for (const element of document.body.querySelectorAll("[title], [aria-label], [placeholder], [alt]")) {
      if (element.closest(written)) continue;
      for (const attribute of ["title", "aria-label", "placeholder", "alt"]) {
        const value = element.getAttribute(attribute);
        if (value && foreign(value)) problems.push(`Chinese ${attribute} ${snippet(value)} of ${name(element)}`);
      }
    }
  }
  return problems;

  /** The computed look of each kind of control without any style, and the engine's scroll bar width. */
  function bareControls() {
    if (window.__sweepBareControls) return window.__sweepBareControls;
    const frame = document.createElement("iframe");
    frame.style.cssText = "position:fixed;left:-9999px;top:0;width:300px;height:300px;border:0";
    document.documentElement.append(frame);
    const bare = frame.contentDocument;
    bare.open();
    bare.write(
      "<!doctype html><body><button>b</button><select><option>o</option></select><input type=text>" +
        "<input type=checkbox><input type=radio><input type=range><textarea></textarea>" +
        '<div style="width:100px;height:50px;overflow:scroll"><div style="height:200px"></div></div></body>',
    );
    bare.close();
    const look = (selector) => {
      const { fontFamily, backgroundColor, borderTopStyle, borderTopColor } = frame.contentWindow.getComputedStyle(bare.querySelector(selector));
      return { fontFamily, backgroundColor, borderTopStyle, borderTopColor };
    };
    const scroller = bare.querySelector("div");
    const found = {
      button: look("button"),
      select: look("select"),
      textarea: look("textarea"),
      text: look("input[type=text]"),
      checkbox: look("input[type=checkbox]"),
      radio: look("input[type=radio]"),
      range: look("input[type=range]"),
      scrollbar: Math.max(1, scroller.offsetWidth - scroller.clientWidth),
    };
    frame.remove();
    window.__sweepBareControls = found;
    return found;
  }
}
