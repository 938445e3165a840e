#!/usr/bin/env bash
# Builds the extraction corpus with Debian's own tools: Info-ZIP zip (stored, deflate at
# levels 1/6/9, traditional encryption, data descriptors, split sets, Zip64, folders, a long
# comment, GBK names written in the C locale, a symbolic link, encrypted and plain entries side
# by side, a stub in front with and without adjusted offsets), 7-Zip (Deflate64, AES) and
# libarchive (AES with the CRC kept).
#   make_unzip_corpus.sh <output folder>
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
export TZ=UTC LC_ALL=C

mkdir -p src/dir/sub src/empty
/usr/bin/python3 - <<'PY'
import random
r = random.Random(11)
words = [b"update ", b"reader ", b"page ", b"paper ", b"\r\n", b"the ", b"archive ", b"folder "]
text = b"".join(r.choice(words) for _ in range(60000))
open("src/text.txt", "wb").write(text)
open("src/dir/random.bin", "wb").write(bytes(r.getrandbits(8) for _ in range(150000)))
open("src/dir/sub/runs.bin", "wb").write(b"".join(bytes([r.getrandbits(8)]) * r.randint(1, 3000) for _ in range(300)))
open("src/empty.txt", "wb").write(b"")
# Far repeats and long runs: 7-Zip's Deflate64 then uses distance codes 30/31 and length 285.
far = bytearray()
while len(far) < 700000:
    blk = bytes(r.getrandbits(8) for _ in range(48000 + r.randint(0, 4000)))
    far += blk
    back = 49200 + r.randint(0, 16000)
    if len(far) > back + 3000:
        far += far[len(far) - back:len(far) - back + 3000]
    far += bytes([r.getrandbits(8)]) * (70000 + r.randint(0, 1000))
open("src/far.bin", "wb").write(bytes(far))
# A name in GBK ("中文.txt"), as a Chinese Windows would store it.
open("src/\xd6\xd0\xce\xc4.txt".encode("latin-1"), "wb").write("中文内容\r\n".encode("gbk"))
# A UTF-8 name, for the archivers that flag their names as UTF-8.
import os
os.makedirs("src/utf8".encode(), exist_ok=True)
open("src/utf8/报纸.txt".encode("utf-8"), "wb").write("更新\n".encode("utf-8"))
PY

files="text.txt empty.txt dir dir/random.bin dir/sub dir/sub/runs.bin empty"
( cd src && zip -q -X -0 ../stored.zip $files )
for l in 1 6 9; do ( cd src && zip -q -X -$l ../deflate$l.zip $files far.bin ); done
( cd src && zip -q -X -e -P Secret ../zipcrypto.zip text.txt dir/random.bin )
( cd src && zip -q -X -r - $files | cat > ../piped.zip )
( cd src && zip -q -X -s 64k ../split.zip text.txt dir/random.bin far.bin )
( cd src && zip -q -X -fz ../zip64.zip text.txt dir/random.bin )
( cd src && zip -q -X ../gbk.zip "$(printf '\xd6\xd0\xce\xc4.txt')" text.txt )
( cd src && ln -sf text.txt link.txt && zip -q -X -y ../symlink.zip link.txt text.txt && rm link.txt )
( cd src && zip -q -X ../comment.zip text.txt )
/usr/bin/python3 -c "import sys; sys.stdout.write('comment line\n' * 1500)" | zip -q -z comment.zip
( cd src && 7zz a -bd -bso0 -tzip -mm=Deflate64 -mx=9 -mmt=1 ../deflate64.zip far.bin text.txt dir/random.bin )
( cd src && 7zz a -bd -bso0 -tzip -mem=AES256 -pSecret ../aes256.zip text.txt dir/random.bin )
( cd src && 7zz a -bd -bso0 -tzip -mem=AES128 -mx=0 -pSecret ../aes128_stored.zip text.txt )
( cd src && 7zz a -bd -bso0 -tzip -mem=AES192 -pSecret ../aes192.zip text.txt dir/sub/runs.bin )
# libarchive keeps the CRC of larger AES entries (AE-1).
( cd src && bsdtar --format zip --options zip:encryption=aes128 --passphrase Secret -cf ../bsd_aes128.zip text.txt dir/random.bin )
( cd src && bsdtar --format zip --options zip:encryption=aes256 --passphrase Secret -cf ../bsd_aes256.zip text.txt empty.txt )
# Encrypted and plain entries in one archive.
( cd src && zip -q -X -P Secret ../mixed.zip text.txt && zip -q -X ../mixed.zip dir/random.bin dir/sub/runs.bin )
# Self-extractor stand-ins: an "MZ" stub in front of deflate6.zip, offsets as they are and adjusted.
/usr/bin/python3 -c "import sys; s=bytearray(7000); s[0:2]=b'MZ'; sys.stdout.buffer.write(bytes(s))" > stub.bin
cat stub.bin deflate6.zip > sfx.exe
cat stub.bin deflate6.zip > sfx_adj.exe
zip -q -A sfx_adj.exe
( cd src/utf8 && LC_ALL=C.UTF-8 7zz a -bd -bso0 -tzip ../../utf8.zip "$(printf '\xe6\x8a\xa5\xe7\xba\xb8.txt')" )
echo ok > done.txt
