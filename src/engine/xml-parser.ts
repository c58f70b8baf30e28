import type { XmlParserFactory } from './types';

let factory: XmlParserFactory | undefined;

/**
 * Replaces the XML parser (tests under Node pass @xmldom/xmldom's DOMParser);
 * without one the platform's DOMParser is used.
 */
export function setXmlParser(f: XmlParserFactory | undefined): void {
  factory = f;
}

export function parseXmlDocument(text: string): Document {
  const make = factory ?? (() => {
    if (typeof DOMParser === 'undefined') throw new Error('no XML parser: DOMParser is not available');
    return new DOMParser();
  });
  return make().parseFromString(text, 'application/xml');
}
