#!/bin/bash
# Bundles nine programs from Debian's archive (plantuml, ditaa, checkstyle, jedit,
# sweethome3d, freeplane, josm, jabref, jmol) with one script/bundle command each,
# from what the vendor ships: its jars, its data folders and the options its
# wrapper in /usr/bin gives java. Usage: bench/nine_programs.sh [OUT [NAME...]]
# (OUT default: build/nine; NAME: only these). Each folder is OUT/<name>.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/nine}
shift || true
wanted=("$@")
mkdir -p "$out"
j=/usr/share/java

bundle_one() {
    local name=$1
    shift
    if [ ${#wanted[@]} -gt 0 ] && [[ ! " ${wanted[*]} " == *" $name "* ]]; then
        return 0
    fi
    rm -rf "${out:?}/$name"
    echo "== $name: script/bundle $*"
    local start=$SECONDS
    if "$root/script/bundle" "$@" --name "$name" --output "$out/$name" >"$out/$name.log" 2>&1; then
        echo "   bundled in $((SECONDS - start)) s, $(du -sh "$out/$name" | cut -f1)"
    else
        echo "   FAILED (status $?):"
        sed 's/^/   | /' "$out/$name.log"
        return 1
    fi
}

status=0
bundle_one plantuml --jar /usr/share/plantuml/plantuml.jar \
    --vm-option -Djava.net.useSystemProxies=true || status=1
bundle_one ditaa --jar /usr/share/ditaa/ditaa.jar || status=1
bundle_one checkstyle --jar $j/checkstyle.jar --main-class com.puppycrawl.tools.checkstyle.Main \
    $(for n in antlr4-runtime commons-lang3 commons-beanutils commons-collections3 guava commons-cli \
               commons-logging picocli Saxon-HE reflections; do echo --class-path $j/$n.jar; done) || status=1
bundle_one jedit --jar /usr/share/jedit/jedit.jar \
    $(for d in keymaps macros modes properties startup doc; do echo --app-content /usr/share/jedit/$d; done) || status=1
bundle_one sweethome3d --jar /usr/share/sweethome3d/sweethome3d.jar \
    --main-class com.eteks.sweethome3d.SweetHome3D \
    --app-content /usr/lib/jni/libj3dcore-ogl.so \
    --vm-option -Dcom.eteks.sweethome3d.j3d.checkOffScreenSupport=false \
    --vm-option -Dsun.java2d.opengl=true \
    --vm-option '--add-exports java.desktop/sun.awt=ALL-UNNAMED' || status=1
bundle_one freeplane --jar /usr/share/freeplane/freeplanelauncher.jar \
    $(for d in core fwdir plugins resources scripts init.xargs props.xargs freeplane.policy; do echo --app-content /usr/share/freeplane/$d; done) \
    --vm-option -Xmx512m \
    --vm-option '-Dorg.freeplane.basedirectory=$APPDIR' \
    --vm-option '-Dorg.freeplane.globalresourcedir=$APPDIR/resources' \
    --vm-option -Dswing.systemlaf=javax.swing.plaf.metal.MetalLookAndFeel \
    --add-modules java.se || status=1
bundle_one josm --jar /usr/share/josm/josm.jar \
    --app-content /usr/share/josm/data --app-content /usr/share/josm/images --app-content /usr/share/josm/styles \
    --vm-option -Djava.net.useSystemProxies=true \
    --add-modules java.scripting,java.sql || status=1
bundle_one jabref --jar $j/jabref.jar --main-class net.sf.jabref.JabRefMain \
    $(for n in bcprov antlr3-runtime antlr4-runtime com.android.json commons-cli commons-codec commons-lang3 \
               commons-logging fontbox glazedlists guava httpasyncclient httpclient httpcore httpcore-nio httpmime \
               java-string-similarity jaxb-runtime jempbox jgoodies-common jgoodies-forms jgoodies-looks \
               jhlabs-filters jsoup juh jurt log4j-api log4j-core log4j-jcl microba pdfbox \
               ridl spin swingx swing-layout unirest-java unoil; do echo --class-path $j/$n.jar; done) \
    --vm-option --add-opens=java.desktop/java.awt=ALL-UNNAMED || status=1
bundle_one jmol --jar /usr/share/jmol/Jmol.jar --vm-option -Xmx512m || status=1
exit $status
