#!/usr/bin/env bash
# Start-up of a two-module program with a service (bench/modular/), per JDK: java -m on
# the full JDK and on the folder's runtime, the bundled folder with the modules on its
# module path (untrained, trained), and with them linked into its runtime by jlink
# (untrained, trained by hand as the bundle trains). Interleaved rounds; wall and CPU
# time, medians. JDKS="17:/usr/lib/jvm/java-17-openjdk-amd64 25:..." chooses the JDKs.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${ROUNDS:-30}
jdks=${JDKS:-"17:/usr/lib/jvm/java-17-openjdk-amd64 25:/usr/lib/jvm/temurin-25-jdk-amd64"}
source bench/launcher.sh
work=$PWD/build/bench-modular
rm -rf "$work"

for entry in $jdks; do
  n=${entry%%:*} jdk=${entry#*:}
  w=$work/$n
  mkdir -p "$w/mods"
  "$jdk/bin/javac" -d "$w/classes" --module-source-path bench/modular -m app,greet
  "$jdk/bin/jar" --create --file "$w/mods/greet.jar" -C "$w/classes/greet" .
  "$jdk/bin/jar" --create --file "$w/mods/app.jar" --main-class app.Main -C "$w/classes/app" .
  bundle=(script/bundle --launcher "$launcher" --jdk "$jdk" --module app --module-path "$w/mods")
  "${bundle[@]}" --output "$w/path" >/dev/null
  "${bundle[@]}" --output "$w/path-trained" --train -- x >/dev/null

  # Linked: the program's modules inside the runtime, config.json without a module path.
  for kind in linked linked-trained; do
    d=$w/$kind
    mkdir -p "$d"
    cp "$w/path/launcher-linux" "$d/"
    compress=()
    [ "$kind" = linked-trained ] && [ "$n" -ge 24 ] && compress=(--compress=zip-6)
    "$jdk/bin/jlink" --module-path "$w/mods" --add-modules app --strip-debug --no-man-pages --no-header-files \
      "${compress[@]}" --output "$d/jre"
    "$d/jre/bin/java" -Xshare:dump >/dev/null
    config() { echo "{\"mainModule\": \"app\", \"launchReport\": false, \"vmArgs\": [\"-Djava.library.path=\$APPDIR\"$1]}" > "$d/config.json"; }
    config ""
    if [ "$kind" = linked-trained ]; then
      if [ "$n" -ge 24 ]; then
        config ", \"-XX:AOTCacheOutput=$d/app.aot\""; "$d/launcher-linux" x >/dev/null 2>&1
        config ', "-XX:AOTCache=$APPDIR/app.aot"'
      else
        config ", \"-XX:ArchiveClassesAtExit=$d/app.jsa\""; "$d/launcher-linux" x >/dev/null
        config ', "-XX:SharedArchiveFile=$APPDIR/jre/lib/server/classes.jsa:$APPDIR/app.jsa", "-Xlog:cds=off"'
      fi
    fi
  done

  echo "JDK $n (median of $rounds interleaved rounds; wall / CPU ms)"
  python3 bench/interleaved.py --table "$rounds" \
    "java -m, full JDK" "$jdk/bin/java -p $w/mods -m app x" \
    "java -m, folder's runtime" "$w/path/jre/bin/java -p $w/path/mods/app.jar:$w/path/mods/greet.jar -m app x" \
    "module path, untrained" "$w/path/launcher-linux x" \
    "module path, trained" "$w/path-trained/launcher-linux x" \
    "linked, untrained" "$w/linked/launcher-linux x" \
    "linked, trained" "$w/linked-trained/launcher-linux x"
done
