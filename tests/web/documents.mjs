// Documents for the extraction tests, made here rather than kept as files: PDFs with
// pdf-lib (and one encrypted by hand, which pdf-lib cannot write), DOCX files with JSZip;
// and the table of extraction cases that Chromium and the real application both run.
import assert from "node:assert/strict";
import { deflateSync } from "node:zlib";
import JSZip from "jszip";
import { PDFDocument, StandardFonts } from "pdf-lib";

/**
 * A PDF with one page per text; each text's lines are drawn as lines of the page, in a
 * tiny font so that about 600 lines of 900 characters fit (pdf.js leaves out text that
 * lies outside the page).
 */
export async function pdfWithPages(texts) {
  const pdf = await PDFDocument.create();
  const font = await pdf.embedFont(StandardFonts.Helvetica);
  for (const text of texts) {
    const page = pdf.addPage([595, 842]);
    if (text) page.drawText(text, { x: 5, y: 835, size: 1, font, lineHeight: 1.3 });
  }
  return Buffer.from(await pdf.save());
}

/** A 1x1 grey PNG. */
function tinyPng() {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const byte of bytes) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, "ascii");
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, tail]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(1, 0);
  header.writeUInt32BE(1, 4);
  header[8] = 8; // bit depth
  header[9] = 0; // greyscale
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(Buffer.from([0, 0x80]))),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

/** A "scanned" PDF: its page is an image, with no text layer. */
export async function scannedPdf() {
  const pdf = await PDFDocument.create();
  const image = await pdf.embedPng(tinyPng());
  pdf.addPage([595, 842]).drawImage(image, { x: 0, y: 0, width: 595, height: 842 });
  return Buffer.from(await pdf.save());
}

/**
 * A PDF whose standard security handler asks for a user password: the empty password does
 * not match the /U entry, so a reader cannot open it without one.
 */
export function encryptedPdf() {
  const hex = (byte) => byte.toString(16).padStart(2, "0").repeat(32);
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>",
    "<< /Length 8 >>\nstream\n(secret)\nendstream",
    `<< /Filter /Standard /V 1 /R 2 /O <${hex(0x11)}> /U <${hex(0x22)}> /P -4 >>`,
  ];
  let body = "%PDF-1.4\n";
  const offsets = [];
  objects.forEach((object, index) => {
    offsets.push(body.length);
    body += `${index + 1} 0 obj\n${object}\nendobj\n`;
  });
  const xref = body.length;
  body += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const offset of offsets) body += `${String(offset).padStart(10, "0")} 00000 n \n`;
  body += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R /Encrypt 5 0 R /ID [<${hex(0x33).slice(0, 32)}> <${hex(0x33).slice(0, 32)}>] >>\n`;
  body += `startxref\n${xref}\n%%EOF\n`;
  return Buffer.from(body, "latin1");
}

const escapeXml = (text) => text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");

function documentXml(paragraphs) {
  const body = paragraphs.map((text) => `<w:p><w:r><w:t xml:space="preserve">${escapeXml(text)}</w:t></w:r></w:p>`).join("");
  return `<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>${body}</w:body></w:document>`;
}

/** A .docx with the given paragraphs; `extra` adds parts ({path: contents}). */
export async function docxWith(paragraphs, { extra = {}, documentBody } = {}) {
  const zip = new JSZip();
  zip.file(
    "[Content_Types].xml",
    '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Default Extension="bin" ContentType="application/vnd.ms-office.vbaProject"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>',
  );
  zip.file(
    "_rels/.rels",
    '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>',
  );
  zip.file("word/document.xml", documentBody ?? documentXml(paragraphs));
  for (const [name, contents] of Object.entries(extra)) zip.file(name, contents);
  return zip.generateAsync({ type: "nodebuffer", compression: "DEFLATE" });
}

/** A .docx whose document part unpacks to `bytes` bytes of text (compressed to a few KB). */
export function docxBomb(bytes) {
  const filler = "a".repeat(bytes);
  return docxWith([], { documentBody: documentXml([filler]) });
}

// About 900 characters a line; 100 lines make some 90,000 characters.
const pageText = (label, lines) => Array.from({ length: lines }, (_, n) => `${label} line ${n} ${"x".repeat(880)}`).join("\n");

/**
 * The extraction table: [label, file name, bytes, expected]. Expected is {text}, {error} or
 * {words} (the text with its white space folded). The hostile HTML would set
 * `window.__pwned` or fetch `<serviceUrl>/track.png` if anything in it ran or loaded.
 */
export async function extractionCases(serviceUrl) {
  const hostile = `<!doctype html><html><head><style>body{color:red}</style><script>window.__pwned = "head";</script></head>
    <body><h1>Visible heading</h1><img src="${serviceUrl}/track.png?img" onerror="window.__pwned = 'img'">
    <script>window.__pwned = "body"; document.title = "owned";</script><noscript>noscript text</noscript>
    <template><b>template text</b></template><svg onload="window.__pwned = 'svg'"><script>window.__pwned = 'svg-script'</script></svg>
    <iframe srcdoc="<script>parent.__pwned = 'frame'</script>"></iframe><p>Body paragraph</p></body></html>`;
  return [
    ["two-page PDF", "cv.pdf", await pdfWithPages(["First page", "Second page"]), { text: "First page \n\nSecond page" }],
    // Page one alone would pass the text bound: only a count checked before reading gives this.
    ["301 pages", "long.pdf", await pdfWithPages([pageText("p1", 250), ...Array(300).fill("page")]), { error: "Maximum PDF length: 300 pages" }],
    ["200,000 characters crossed on page 3", "big.pdf", await pdfWithPages([pageText("a", 90), pageText("b", 90), pageText("c", 90), "last"]),
      { error: "Maximum document length: 200,000 characters" }],
    ["a scanned PDF", "scan.pdf", await scannedPdf(), { error: "No selectable text found. Paste the text from your document." }],
    ["a truncated PDF", "cut.pdf", (await pdfWithPages(["Cut short"])).subarray(0, 40), { error: "This PDF file is damaged and cannot be read." }],
    ["an encrypted PDF", "locked.pdf", encryptedPdf(), { error: "This PDF is password-protected. Remove the password and try again." }],
    ["a DOCX", "notes.DOCX", await docxWith(["Alpha paragraph", "Beta — 中文"]), { text: "Alpha paragraph\n\nBeta — 中文" }],
    ["a DOCX with macros", "macro.docx", await docxWith(["Macro host"], { extra: { "word/vbaProject.bin": Buffer.from("Attribute VB_Name = \"AutoOpen\"") } }),
      { text: "Macro host" }],
    ["a DOCX that is no zip", "fake.docx", Buffer.from("PK\u0003\u0004 not really a zip"), { error: "This DOCX file is damaged or is not a Word document." }],
    ["a DOCX bomb", "bomb.docx", await docxBomb(65 * 1024 * 1024), { error: "This DOCX file expands to more than 64 MB and cannot be read." }],
    // Some 70 KB on disk: the picture unpacks to 70 MB, but raw text never unpacks it.
    ["a small DOCX with a 70 MB picture", "picture.docx",
      await docxWith(["Caption text"], { extra: { "word/media/image1.emf": Buffer.alloc(70 * 1024 * 1024) } }), { text: "Caption text" }],
    ["hostile HTML", "page.html", Buffer.from(hostile), { words: "Visible heading Body paragraph" }],
    ["Markdown", "README.MD", Buffer.from("\uFEFF# Title\n\nBody  \n"), { text: "# Title\n\nBody" }],
    ["JSON", "data.json", Buffer.from('{"skills": ["go"]}'), { text: '{"skills": ["go"]}' }],
    ["200,000 characters plus spaces", "padded.txt", Buffer.from(` ${"a".repeat(200_000)} `), { error: "Maximum document length: 200,000 characters" }],
    ["exactly 200,000 characters", "full.txt", Buffer.from("a".repeat(200_000)), { text: "a".repeat(200_000) }],
    ["white space only", "blank.txt", Buffer.from(" \n\t "), { error: "No selectable text found. Paste the text from your document." }],
    ["an unsupported kind", "old.doc", Buffer.from("text"), { error: "Supported formats: PDF, DOCX, TXT, MD, HTML, JSON" }],
  ];
}

/** Checks one outcome ({text} or {error}) against its case; a long text by its first 300 characters and its length. */
export function checkExtraction(outcome, expected, label) {
  if (expected.words) {
    assert.equal(outcome.text?.replace(/\s+/g, " "), expected.words, label);
    return;
  }
  const shown = (value) => (value.text?.length > 300 ? { text: `${value.text.slice(0, 300)}… (${value.text.length})` } : value);
  assert.deepEqual(shown(outcome), shown(expected), label);
}
