#!/usr/bin/env bash
# Draws the page's logo, the window icon and the board pictures with ImageMagick. The results are
# committed; run this again only when a drawing changes.
set -euo pipefail
ui="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mkdir -p "$ui/public" "$ui/photos" "$ui/config"

logo() {  # logo SIZE OUTPUT
  local s=$1 out=$2
  local k; k=$(awk "BEGIN{print $s/512}")
  sc() { awk -v k="$k" '{ for (i = 1; i <= NF; i++) { split($i, p, ","); printf "%s%.1f,%.1f", (i>1?" ":""), p[1]*k, p[2]*k } }' <<<"$1"; }
  convert -size "${s}x${s}" xc:none \
    -fill '#26282c' -draw "roundrectangle $(sc '8,8 504,504') $(sc '96,96' | tr ' ' ,)" \
    -fill none -stroke '#f5a524' -strokewidth "$(awk "BEGIN{print 34*$k}")" \
    -draw "circle $(sc '256,256 256,106' | tr ' ' ,)" \
    -stroke none -fill '#26282c' -draw "polygon $(sc '256,256 196,70 316,70')" \
    -fill '#3b82f6' -draw "circle $(sc '256,108 256,130' | tr ' ' ,)" \
    -fill white -draw "polygon $(sc '282,150 170,286 244,286 214,372 342,222 266,222 302,150')" \
    "$out"
}

logo 512 "PNG32:$ui/public/vexmora-logo.png"
logo 32 "$ui/config/window-icon.png"
convert "$ui/config/window-icon.png" -depth 8 "rgba:$ui/config/window-icon.rgba"
rm "$ui/config/window-icon.png"

# One picture per board: a circuit board in its maker's colour.
board() {  # board ID PCB-COLOUR CHIPS SEQUENCE
  local id=$1 pcb=$2 chips=$3 seq=$4
  local draw=(-fill "$pcb" -draw "roundrectangle 60,50 580,350 24,24"
    -fill '#c8a24a' -draw 'circle 88,78 96,78' -draw 'circle 552,78 560,78'
    -draw 'circle 88,322 96,322' -draw 'circle 552,322 560,322'
    -fill '#1b1d21' -draw 'roundrectangle 250,140 370,260 8,8'
    -fill '#d6d8dc' -draw 'rectangle 500,120 580,190' -draw 'rectangle 500,220 580,290')
  local x=110
  for ((i = 0; i < chips; i++)); do
    draw+=(-fill '#2c2f35' -draw "rectangle $x,290 $((x + 44)),320")
    x=$((x + 60))
  done
  for ((i = 0; i < 8 + seq; i++)); do
    draw+=(-fill '#e0c060' -draw "rectangle $((100 + i * 12)),60 $((106 + i * 12)),72")
  done
  convert -size 640x400 xc:'#16181c' "${draw[@]}" -quality 80 "$ui/photos/$id.webp"
}

n=0
for id in bananapicm4io bananapim2pro bananapim2s bananapim4berry bananapim4zero bananapim5 \
  bananapim64 bananapim7 bananapir2pro; do board "$id" '#1f5f9e' $((1 + n % 4)) $((n++)); done
for id in orangepi3b orangepi5 orangepi5-max orangepi5-plus orangepi5-ultra orangepi5pro; do
  board "$id" '#b35a17' $((1 + n % 4)) $((n++))
done
for id in radxa-e25 radxa-e52c radxa-zero3e radxa-zero3w rock-3a rock-3c rock-5-itx rock-5a \
  rock-5b rock-5b-plus rock-5c rock-5t; do board "$id" '#1f6b45' $((1 + n % 4)) $((n++)); done
board rpi '#2f7d3a' 2 "$n"
