import { utf8Decode } from './bytes';
import { KdbxError } from './errors';
import { ErrorCodes, type XmlParserFactory } from './types';
import { fromDom, openTree, openXml, type XmlCursor } from './xml-cursor';

let factory: XmlParserFactory | undefined;

/**
 * Makes the engine parse through a DOM parser (the platform's DOMParser, or
 * @xmldom/xmldom under Node) instead of its own parser; undefined goes back
 * to the engine's own. Both give the same tree.
 */
export function setXmlParser(f: XmlParserFactory | undefined): void {
  factory = f;
}

const corrupt = () => new KdbxError(ErrorCodes.FileCorrupt, 'bad xml');

/** A cursor on the root element of the document's UTF-8 bytes; FileCorrupt when it does not parse. */
export function parseXmlDocument(bytes: Uint8Array): XmlCursor {
  if (!factory) return openXml(bytes);
  let doc: Document;
  try {
    doc = factory().parseFromString(utf8Decode(bytes), 'application/xml');
  } catch {
    throw corrupt();
  }
  const top = doc?.documentElement;
  // Browsers report a parse error inside the document rather than throwing.
  if (!top || top.tagName === 'parsererror') throw corrupt();
  // Refused as the engine's own reader refuses it: a vault needs no entities.
  if (doc.doctype) throw corrupt();
  for (let c = top.firstChild; c; c = c.nextSibling) {
    if (c.nodeType === 1 && (c as Element).tagName === 'parsererror') throw corrupt();
  }
  return openTree(fromDom(top));
}
