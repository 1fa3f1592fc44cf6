// Talking to the server: the access token from the address's fragment, kept
// in this tab only and sent as a header with every request (the stream
// included); never a cookie.

const TOKEN_KEY = 'telvar-token';
// A request that hangs must not hold a refresh back for good.
const REQUEST_TIMEOUT_MS = 10000;

// Opening /#token=... hands the token over: a fragment never reaches a
// server nor a Referer. It leaves the address bar (and the history) at once.
// An older address with ?token= is taken the same way, and cleaned too.
export function takeToken() {
    const found = /(?:^#|&)token=([^&]*)/.exec(location.hash) || /(?:^\?|&)token=([^&]*)/.exec(location.search);
    if (found) {
        let value = found[1];
        try {
            value = decodeURIComponent(value);
        } catch {
            // Not an escape: taken as it stands.
        }
        try {
            sessionStorage.setItem(TOKEN_KEY, value);
        } catch {
            // Storage off: the token lives as long as this page.
            memoryToken = value;
        }
        const rest = new URLSearchParams(location.search);
        rest.delete('token');
        const query = rest.toString();
        history.replaceState(null, '', location.pathname + (query ? `?${query}` : ''));
    }
}

let memoryToken = '';

function token() {
    try {
        return sessionStorage.getItem(TOKEN_KEY) || memoryToken;
    } catch {
        return memoryToken;
    }
}

export function hasToken() {
    return Boolean(token());
}

export function headers(extra = {}) {
    const t = token();
    return t ? { ...extra, Authorization: `Bearer ${t}` } : extra;
}

export class ApiError extends Error {
    constructor(status, message) {
        super(message);
        this.status = status;
    }
}

export async function api(path, options = {}) {
    const response = await fetch(path, {
        credentials: 'omit',
        signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS),
        ...options,
        headers: headers(options.headers),
    });
    const body = await response.json().catch(() => ({}));
    if (!response.ok) throw new ApiError(response.status, body.error || `${response.status}`);
    return body;
}

// The page's meta tags as the server writes them now (the signal token
// changes with every start of the server).
export async function pageMeta() {
    const response = await fetch('/', { credentials: 'omit', headers: headers(),
        signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS) });
    if (!response.ok) throw new ApiError(response.status, `${response.status}`);
    const doc = new DOMParser().parseFromString(await response.text(), 'text/html');
    const read = (name) => doc.querySelector(`meta[name="${name}"]`)?.content ?? '';
    return { signalToken: read('telvar-signal-token'), interval: Number(read('telvar-interval')) || 0 };
}

// Server-Sent Events over fetch, so that the stream carries the header too.
// onEvent(id, data) for each event; onState('live' | 'down', error) when the
// connection comes up or goes away. A stream silent for longer than
// silenceMs counts as gone. Reconnects by itself, forever.
export function openStream({ onEvent, onState, silenceMs }) {
    let retryMs = 2000;
    const run = async () => {
        for (;;) {
            const abort = new AbortController();
            let watchdog = null;
            const arm = () => {
                clearTimeout(watchdog);
                watchdog = setTimeout(() => abort.abort(), silenceMs);
            };
            try {
                arm();
                const response = await fetch('/api/stream', {
                    credentials: 'omit',
                    signal: abort.signal,
                    // No Last-Event-ID: after a gap the latest round is wanted at once.
                    headers: headers({ Accept: 'text/event-stream' }),
                });
                if (!response.ok) {
                    const body = await response.json().catch(() => ({}));
                    throw new ApiError(response.status, body.error || `${response.status}`);
                }
                onState('live');
                const reader = response.body.getReader();
                const decoder = new TextDecoder();
                let buffer = '';
                for (;;) {
                    const { value, done } = await reader.read();
                    if (done) break;
                    arm();
                    buffer += decoder.decode(value, { stream: true });
                    let end;
                    while ((end = buffer.indexOf('\n\n')) >= 0) {
                        const block = buffer.slice(0, end);
                        buffer = buffer.slice(end + 2);
                        let data = '';
                        let id = '';
                        for (const line of block.split('\n')) {
                            if (line.startsWith('data:')) data += line.slice(line[5] === ' ' ? 6 : 5);
                            else if (line.startsWith('id:')) id = line.slice(3).trim();
                            else if (line.startsWith('retry:')) retryMs = Number(line.slice(6)) || retryMs;
                        }
                        if (data) onEvent(id, data);
                    }
                }
                throw new Error('the stream ended');
            } catch (e) {
                onState('down', e);
            } finally {
                clearTimeout(watchdog);
            }
            await new Promise((resolve) => setTimeout(resolve, retryMs));
        }
    };
    run();
}
