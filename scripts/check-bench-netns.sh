#!/usr/bin/env bash
# Fails when a benchmark starts the engine, the tray or the loader outside a network namespace of
# its own: every benchmark source that does must run its work through RunInNetNamespace (or
# testing/netns-run), so that nothing it sends can leave loopback.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
# What starts them: the socket dispatchers, the exported start of the engine or the tray, the
# engine's host program, the loader, the URL-download harness.
starts='StartDispatchers\(|hawser/engine_interface\.h|int run\(void\)|engine_host|"Kindler"|Engine1'
inside='RunInNetNamespace|RunCommandInNetNamespace|netns-run'
status=0
while IFS= read -r -d '' file; do
  if grep -Eq "$starts" "$file" && ! grep -Eq "$inside" "$file"; then
    echo "check-bench-netns: $file starts the engine, the tray or the loader outside a network namespace" >&2
    status=1
  fi
done < <(git ls-files -z 'bench/*.cpp')
exit $status
