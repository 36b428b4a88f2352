# start_service_double NAME: starts the standalone service double with its
# state in $WORK_DIR/service and waits (a minute at most) for it to announce
# its address; sets `service` (its pid), `url` and `ca`. The caller's EXIT
# trap ends it, so set the trap first with "${service:-}". When the double
# does not announce itself, the section fails with a line naming NAME.
start_service_double() {
  "$BUILD_DIR/testing/fake_service/tervox-fake-service" --state-dir "$WORK_DIR/service" >"$WORK_DIR/service.out" &
  service=$!
  for _ in $(seq 1200); do grep -q '^ca_file ' "$WORK_DIR/service.out" 2>/dev/null && break; sleep 0.05; done
  url=$(awk '$1 == "https_url" { print $2 }' "$WORK_DIR/service.out")
  ca=$(awk '$1 == "ca_file" { print $2 }' "$WORK_DIR/service.out")
  if [[ -z "$url" || -z "$ca" ]]; then
    echo "# $1: the service double did not start" >&2
    exit 1
  fi
}
