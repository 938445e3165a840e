#!/usr/bin/env bash
# Builds the archives the archive-library tests read, with Debian's own tools.
#   make_fixtures.sh <output folder>
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
export TZ=UTC LC_ALL=C

mkdir -p src/dir
printf 'hello, archive\n' > src/a.txt
printf 'second file in a folder\n' > src/dir/b.txt
: > src/empty.txt
# Incompressible, so that stored and deflated sizes are alike and a split set gets 3+ parts.
/usr/bin/python3 -c "import random,sys; r=random.Random(7); sys.stdout.buffer.write(bytes(r.getrandbits(8) for _ in range(200000)))" > src/big.bin
/usr/bin/python3 -c "import sys; sys.stdout.write(''.join('line of text %d\n' % i for i in range(3000)))" > src/text.txt

( cd src && zip -q -X ../plain.zip a.txt dir/ dir/b.txt text.txt )
cp plain.zip plain.jar
( cd src && zip -q -X -fz ../zip64.zip a.txt )
( cd src && zip -q -X -s 64k ../split.zip big.bin a.txt )
# Written to a pipe, zip cannot seek back: sizes and CRC go to data descriptors.
( cd src && cat a.txt | zip -q -X - - | cat > ../piped.zip )

# WinZip AES (AE-2 from 7-Zip for every strength) and the traditional cipher.
for s in 128 192 256; do
  ( cd src && 7zz a -bd -bso0 -tzip -mem=AES$s -pSecret ../aes$s.zip a.txt text.txt big.bin )
done
( cd src && 7zz a -bd -bso0 -tzip -mem=ZipCrypto -pSecret ../zipcrypto.zip a.txt )
( cd src && 7zz a -bd -bso0 -tzip -mx=0 -mem=AES256 -pSecret ../aes256_stored.zip big.bin )
( cd src && 7zz a -bd -bso0 -tzip -mem=AES256 -pSecret ../aes_empty.zip empty.txt )
# libarchive writes AE-1 (CRC kept) for larger entries.
( cd src && bsdtar --format zip --options zip:encryption=aes128 --passphrase Secret -cf ../bsd_aes128.zip text.txt a.txt )
( cd src && bsdtar --format zip --options zip:encryption=aes256 --passphrase Secret -cf ../bsd_aes256.zip text.txt a.txt )

# Self-extractor stand-ins: an "MZ" stub in front of an archive, offsets as they are and adjusted.
/usr/bin/python3 - <<'PY'
stub = bytearray(5000)
stub[0:2] = b'MZ'
# Image size in the stub header: 1 page of 512 bytes, 100 bytes used in the last one.
stub[2:4] = (100).to_bytes(2, 'little'); stub[4:6] = (1).to_bytes(2, 'little')
open('stub.bin', 'wb').write(bytes(stub))
PY
cat stub.bin plain.zip > sfx.exe
cp sfx.exe sfx_adj.exe
zip -q -A sfx_adj.exe

# Other archive types, for detection.
gzip -9 -n -c src/text.txt > text.gz
compress -c src/text.txt > text.Z
( cd src && tar --format=ustar -cf ../plain.tar a.txt text.txt )
( cd src && tar --format=gnu -V VOLLABEL -cf ../label.tar a.txt )
( cd src && uuencode a.txt a.txt ) > a.uue
( cd src && gcab -c ../a.cab a.txt text.txt )
( cd src && jlha a ../a.lzh a.txt >/dev/null 2>&1 ) || true
[ -s a.lzh ] || { echo "jlha made no archive" >&2; exit 1; }
( cd src && arj a -y -i ../a.arj a.txt >/dev/null )
echo ok > done.txt
