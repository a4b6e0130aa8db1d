// The session's live updates: one server-sent events stream, whose events the pages listen to.
// The server ends it when the session ends; it is not opened again until the next sign-in.
let source = null;
const listeners = {};

export function on(event, handler) {
  (listeners[event] = listeners[event] || []).push(handler);
  if (source) source.addEventListener(event, (message) => handler(JSON.parse(message.data)));
}

// True while the stream delivers; the pages poll only when it does not.
export function live() { return source !== null && source.readyState === EventSource.OPEN; }

export function connect() {
  close();
  if (!window.EventSource) return;
  source = new EventSource("/api/events");
  for (const [event, handlers] of Object.entries(listeners)) {
    for (const handler of handlers) source.addEventListener(event, (message) => handler(JSON.parse(message.data)));
  }
  source.addEventListener("error", () => {
    if (source && source.readyState === EventSource.CLOSED) close();
  });
}

export function close() {
  if (source) source.close();
  source = null;
}
