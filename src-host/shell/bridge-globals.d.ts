// What WebKitGTK gives the bridge script that the DOM library does not name.
interface Window {
  webkit?: { messageHandlers?: { bridge?: { postMessage(message: unknown): Promise<unknown> } } };
}
