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
void [total, busiest, grandchildren, loads, mounts, text];

// The README's example as it stands: process() throws where there is no
// such process, so its members need no check.
const p = telvar.process(1234);
telvar.signalProcess(p.pid, p.start_ticks, 15);
telvar.kill(p.pid, 'SIGTERM');
telvar.setProcessFilter(null);
