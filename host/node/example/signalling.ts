// A tiny signalling channel: a TCP server that carries JSON messages between
// named clients, one object a line. A client says {"join": NAME} once, then
// {"to": NAME, "body": ...}; the server hands {"from": NAME, "body": ...} to
// the named client, holding messages for a name that has not joined yet.
// Just enough to stand in for an app's own signalling service.
import { EventEmitter } from 'node:events';
import { type Server, type Socket, connect, createServer } from 'node:net';
import { createInterface } from 'node:readline';
import { pathToFileURL } from 'node:url';

const HELD_PER_NAME = 256; // a bound on what waits for a name that never joins

export function startSignallingServer(host: string, port: number): Promise<Server> {
  const clients = new Map<string, Socket>();
  const held = new Map<string, string[]>();
  // Small messages go out at once: an offer and its candidates follow one
  // another within milliseconds, and Nagle's algorithm would hold each next
  // one until the last was acknowledged (up to the peer's delayed ACK).
  const server = createServer({ noDelay: true }, (socket) => {
    let name: string | undefined;
    socket.on('error', () => socket.destroy());
    socket.on('close', () => {
      if (name !== undefined && clients.get(name) === socket) clients.delete(name);
    });
    createInterface({ input: socket, crlfDelay: Infinity }).on('line', (text) => {
      let message: { join?: unknown; to?: unknown; body?: unknown };
      try {
        message = JSON.parse(text);
      } catch {
        socket.destroy();
        return;
      }
      if (name === undefined) {
        if (typeof message.join !== 'string') {
          socket.destroy();
          return;
        }
        name = message.join;
        clients.set(name, socket);
        for (const line of held.get(name) ?? []) socket.write(line);
        held.delete(name);
        return;
      }
      if (typeof message.to !== 'string') return;
      const line = `${JSON.stringify({ from: name, body: message.body })}\n`;
      const target = clients.get(message.to);
      if (target !== undefined) {
        target.write(line);
      } else {
        const waiting = held.get(message.to) ?? [];
        if (waiting.length < HELD_PER_NAME) waiting.push(line);
        held.set(message.to, waiting);
      }
    });
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => resolve(server));
  });
}

/** One named client of the channel; emits "message" (from, body) and "close". */
export class SignallingClient extends EventEmitter {
  readonly #socket: Socket;

  private constructor(socket: Socket) {
    super();
    this.#socket = socket;
    createInterface({ input: socket, crlfDelay: Infinity }).on('line', (text) => {
      const message = JSON.parse(text) as { from: string; body: unknown };
      this.emit('message', message.from, message.body);
    });
    socket.on('close', () => this.emit('close'));
  }

  static connect(host: string, port: number, name: string): Promise<SignallingClient> {
    return new Promise((resolve, reject) => {
      const socket = connect({ port, host, noDelay: true }, () => {
        socket.off('error', reject);
        socket.on('error', () => socket.destroy());
        socket.write(`${JSON.stringify({ join: name })}\n`);
        resolve(new SignallingClient(socket));
      });
      socket.once('error', reject);
    });
  }

  send(to: string, body: unknown): void {
    this.#socket.write(`${JSON.stringify({ to, body })}\n`);
  }

  close(): void {
    this.#socket.end();
  }
}

// Run as a program: serve the channel on HOST:PORT until ended.
if (process.argv[1] !== undefined && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const at = process.argv[2] ?? '';
  const colon = at.lastIndexOf(':');
  if (colon < 0) {
    process.stderr.write('usage: signalling.js HOST:PORT\n');
    process.exit(2);
  }
  const server = await startSignallingServer(at.slice(0, colon), Number(at.slice(colon + 1)));
  process.stdout.write(`listening ${at}\n`);
  process.on('SIGTERM', () => {
    server.close();
    process.exit(0);
  });
}
