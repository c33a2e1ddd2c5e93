// The real program in the lab (tools/lab's kelvo-lab run --headless): network namespaces
// made and removed by kelvo-lab itself, kelvo --headless inside the Mac, its bridge
// forwarded to this machine's loopback.
import { spawn, execFile } from "node:child_process";
import { createServer } from "node:net";
import { promisify } from "node:util";

const run = promisify(execFile);

export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export class Lab {
  constructor(labProgram) {
    this.program = labProgram;
    this.output = "";
    this.child = null;
    this.url = "";
    this.mac = "";
  }

  async start(timeoutMs = 120_000) {
    const port = await freePort();
    this.child = spawn(this.program, ["run", "--headless", "--port", String(port)], {
      stdio: ["ignore", "pipe", "pipe"],
      env: { ...process.env, DISPLAY: "", WAYLAND_DISPLAY: "" },
    });
    const collect = (chunk) => {
      this.output += chunk.toString();
    };
    this.child.stdout.on("data", collect);
    this.child.stderr.on("data", collect);
    this.exited = new Promise((resolve) => this.child.once("exit", (code, signal) => resolve({ code, signal })));
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      const open = /lab: open (http:\/\/127\.0\.0\.1:\d+\/#token=\S+) in a browser/.exec(this.output);
      const mac = /lab: namespaces (\S+) \(the Mac\)/.exec(this.output);
      if (open && mac) {
        this.url = open[1];
        this.mac = mac[1];
        return;
      }
      const ended = await Promise.race([this.exited, new Promise((r) => setTimeout(() => r(null), 100))]);
      if (ended) throw new Error(`kelvo-lab ended (${JSON.stringify(ended)}):\n${this.output}`);
    }
    throw new Error(`kelvo-lab did not open the page in ${timeoutMs / 1000}s:\n${this.output}`);
  }

  // Traffic through the tunnel: pings from the Mac to the server's tunnel address.
  async ping(address, count = 10) {
    return run("nsenter", [`--net=/run/netns/${this.mac}`, "ping", "-c", String(count), "-i", "0.2", "-W", "1", address], {
      timeout: 30_000,
    }).catch((e) => e);
  }

  // kelvo-lab's own stop: the program's teardown, its end, the namespaces removed.
  async stop(timeoutMs = 90_000) {
    if (!this.child || this.child.exitCode !== null) return;
    this.child.kill("SIGTERM");
    const ended = await Promise.race([this.exited, new Promise((r) => setTimeout(() => r(null), timeoutMs))]);
    if (!ended) {
      this.child.kill("SIGKILL");
      await this.exited;
      throw new Error(`kelvo-lab did not end within ${timeoutMs / 1000}s after SIGTERM:\n${this.output}`);
    }
  }
}
