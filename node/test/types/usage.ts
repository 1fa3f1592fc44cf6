// Compiled (never run) by the tests: the declarations must describe what
// the module returns well enough for ordinary use to type-check.
import * as telvar from '../../index';

const snap: telvar.Snapshot = telvar.snapshot();
const total: number = snap.memory.total;
const busiest: string = telvar.processes({ limit: 5, sort: 'memory' })[0].name;
const tree = telvar.processTree();
const grandchildren: number = tree[0].children[0]?.children.length ?? 0;
const loads: number | null = telvar.load().load_1;
const mounts: string[] = telvar.filesystems().map((f) => f.mount);
const text: string = telvar.metrics('openmetrics');
telvar.signalProcess(1, 5n, 0);
const owners: number[] = telvar.connections().flatMap((c) => c.processes.map((p) => p.pid));
// An empty object stands for no such process: narrowed before use.
const threads = telvar.threads(1);
const share: number | null = 'threads' in threads ? threads.threads[0]?.cpu_percent ?? null : null;
const files = telvar.openFiles(1);
const port: number | null | undefined =
  'files' in files ? files.files?.[0]?.connection?.local_port : undefined;
void [total, busiest, grandchildren, loads, mounts, text, owners, share, port];
