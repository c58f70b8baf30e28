// The program as a bench starts it: the e2e harness's launch(), with every
// program still running when the bench script ends, however it ends (its
// last line, process.exit, an exception, an unhandled rejection, SIGINT,
// SIGTERM), ended with its whole process group: xvfb-run, Xvfb, the program
// and WebKit's helper processes. launch() starts them detached, in a group
// of their own, so without this a bench that dies leaves them all running.
import { rmSync } from 'node:fs';
import path from 'node:path';
import { launch as launchProgram } from '../tests/e2e/lib.mjs';

export { ROOT_DIR } from '../tests/e2e/lib.mjs';

const running = new Set();

export async function launch(options) {
  const app = await launchProgram(options);
  running.add(app);
  const stop = app.stop;
  app.stop = async () => {
    try {
      await stop();
    } finally {
      running.delete(app);
    }
  };
  return app;
}

// On 'exit' only synchronous work runs: a short blocking wait between the
// polite signal and the hard one.
const pause = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);

function endGroup(app) {
  const group = -app.child.pid;
  const alive = () => {
    try {
      process.kill(group, 0);
      return true;
    } catch {
      return false;
    }
  };
  try { process.kill(group, 'SIGTERM'); } catch { /* gone */ }
  for (let i = 0; i < 30 && alive(); i++) pause(100);
  if (alive()) try { process.kill(group, 'SIGKILL'); } catch { /* gone */ }
  // launch() keeps the program's home and cache in one temporary folder.
  try { rmSync(path.dirname(app.home), { recursive: true, force: true }); } catch { /* left behind */ }
}

process.on('exit', () => {
  for (const app of running) endGroup(app);
  running.clear();
});
for (const [signal, code] of [['SIGINT', 130], ['SIGTERM', 143], ['SIGHUP', 129]]) {
  process.on(signal, () => process.exit(code));
}
// Handling these stops Node's own report, so it is printed here.
for (const event of ['uncaughtException', 'unhandledRejection']) {
  process.on(event, (error) => {
    console.error(error instanceof Error ? error.stack : error);
    process.exit(1);
  });
}
