#!/usr/bin/env bash
# with-pulse.sh CMD...: runs CMD against a private PulseAudio server with two
# null sinks: "spk" (the speakers; its monitor is the system loopback) and
# "micsink", whose monitor is remapped as the source "mic" (the microphone).
# Both are the defaults. PULSE_SERVER points CMD at it.
set -euo pipefail
tmp=$(mktemp -d)
cleanup() {
  [[ -n "${pa_pid:-}" ]] && kill "$pa_pid" 2>/dev/null && wait "$pa_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/home" "$tmp/run"
HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" pulseaudio -n --daemonize=no --exit-idle-time=-1 \
  --use-pid-file=no --disallow-exit -L "module-native-protocol-unix auth-anonymous=1 socket=$tmp/native" \
  -L "module-null-sink sink_name=spk rate=48000" -L "module-null-sink sink_name=micsink rate=48000" \
  -L "module-remap-source master=micsink.monitor source_name=mic" \
  -L "module-always-sink" >"$tmp/pulse.log" 2>&1 &
pa_pid=$!
export PULSE_SERVER="unix:$tmp/native"
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
pactl set-default-sink spk
pactl set-default-source mic
export CVN_PULSE_DIR="$tmp"
"$@"
