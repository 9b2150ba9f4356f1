// The test PulseAudio daemon of the live-recording tests, for browser tests: started in a
// private folder, with a null sink "speakers" (the default sink) and a microphone "testmic"
// that hears what is played into the sink "micfeed".
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const script = resolve(__dirname, '../../../tests/live_recording/pulse_daemon.sh');

/** Why the daemon cannot run here, or null when it can. */
export function pulseUnavailable(): string | null {
  for (const tool of ['/usr/bin/pulseaudio', '/usr/bin/pactl', '/usr/bin/paplay', '/usr/bin/espeak-ng']) {
    if (!existsSync(tool)) return `no ${tool}`;
  }
  return null;
}

export class PulseDaemon {
  private constructor(private readonly dir: string) {}

  static start(): PulseDaemon {
    const dir = join(mkdtempSync(join(tmpdir(), 'kv-pulse-')), 'pulse');
    execFileSync('bash', [script, 'start', dir], { stdio: 'pipe' });
    const daemon = new PulseDaemon(dir);
    daemon.reset();
    return daemon;
  }

  /** What a client needs to reach this daemon (and only it). */
  get env(): Record<string, string> {
    return {
      PULSE_SERVER: `unix:${this.dir}/runtime/pulse/native`,
      PULSE_CLIENTCONFIG: `${this.dir}/client.conf`,
      PULSE_COOKIE: `${this.dir}/cookie`,
    };
  }

  private run(tool: string, args: string[]): string {
    const r = spawnSync(tool, args, { env: { ...process.env, ...this.env }, encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`${tool} ${args.join(' ')}: ${r.stderr}`);
    return r.stdout;
  }

  reset(): void {
    this.run('pactl', ['load-module', 'module-null-sink', 'sink_name=speakers', 'format=float32le', 'rate=48000',
      'channels=2', 'sink_properties=device.description=Speakers']);
    this.run('pactl', ['load-module', 'module-null-sink', 'sink_name=micfeed', 'format=s16le', 'rate=44100',
      'channels=1', 'sink_properties=device.description=MicFeed']);
    this.run('pactl', ['load-module', 'module-remap-source', 'source_name=testmic', 'master=micfeed.monitor',
      'source_properties=device.description=TestMic']);
    this.run('pactl', ['set-default-source', 'testmic']);
    this.run('pactl', ['set-default-sink', 'speakers']);
  }

  /** Plays a WAV into a sink ("micfeed": the microphone hears it); returns once played. */
  play(sink: 'micfeed' | 'speakers', wav: string): void {
    this.run('paplay', [`--device=${sink}`, wav]);
  }

  stop(): void {
    spawnSync('bash', [script, 'stop', this.dir], { stdio: 'pipe' });
    rmSync(resolve(this.dir, '..'), { recursive: true, force: true });
  }
}

/** A spoken phrase as a WAV file. */
export function speech(path: string, text: string): string {
  execFileSync('/usr/bin/espeak-ng', ['-w', path, text]);
  return path;
}
