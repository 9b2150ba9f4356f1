#!/usr/bin/env bash
# Starts or stops the PulseAudio daemon that the live-recording tests record
# from: one daemon for the whole run, in a private runtime folder, reached only
# through its own socket (no autospawn, no D-Bus, no shared memory with other
# sessions). The tests load their device layout themselves.
#
#   pulse_daemon.sh start DIR     # DIR/runtime/pulse/native, DIR/pid, DIR/daemon.log
#   pulse_daemon.sh stop DIR
set -uo pipefail
cmd=${1:?start|stop}
dir=$(realpath -m "${2:?folder}")

stop_daemon() {
  [[ -f $dir/pid ]] || return 0
  local pid
  pid=$(cat "$dir/pid")
  if kill -0 "$pid" 2>/dev/null; then
    kill -CONT "$pid" 2>/dev/null  # a test may have left it stopped
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 1 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  fi
  rm -f "$dir/pid"
}

case $cmd in
  start)
    stop_daemon  # one left by an interrupted run
    rm -rf "$dir"
    mkdir -p "$dir/runtime" "$dir/home"
    chmod 700 "$dir/runtime"
    printf 'autospawn = no\n' > "$dir/client.conf"
    cat > "$dir/default.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/runtime/pulse/native
PA
    export HOME=$dir/home XDG_RUNTIME_DIR=$dir/runtime PULSE_CLIENTCONFIG=$dir/client.conf \
           PULSE_COOKIE=$dir/cookie PULSE_SERVER=unix:$dir/runtime/pulse/native
    unset DBUS_SESSION_BUS_ADDRESS
    setsid pulseaudio --daemonize=no --exit-idle-time=-1 -n -F "$dir/default.pa" \
      --use-pid-file=no --system=false --disallow-exit=yes --realtime=no --high-priority=no \
      --log-target=file:"$dir/daemon.log" </dev/null >/dev/null 2>&1 &
    echo $! > "$dir/pid"
    # Ready once a client gets the server's answer (a state, not a time).
    for _ in $(seq 1 600); do
      if pactl info >/dev/null 2>&1; then echo "pulseaudio ready pid=$(cat "$dir/pid")"; exit 0; fi
      kill -0 "$(cat "$dir/pid")" 2>/dev/null || break
      sleep 0.05
    done
    echo "pulseaudio did not start:"; cat "$dir/daemon.log" 2>/dev/null
    stop_daemon
    exit 1
    ;;
  stop)
    stop_daemon
    echo "pulseaudio stopped"
    ;;
  *)
    echo "usage: $0 start|stop DIR"; exit 2 ;;
esac
