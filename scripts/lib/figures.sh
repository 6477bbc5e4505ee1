# Medians of the figures that the scripts in bench/ collect, one run per line.
#
#   source scripts/lib/figures.sh
#   ... | median            the median of the numbers on standard input, or "-"
#                           when there are none
#   figure FILE KEY         the median of one figure of a results file: a
#                           column number, or the name of a name=value field

median() {
  sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

figure() {
  local file=$1 key=$2
  [[ -s $file ]] || { echo -; return; }
  if [[ $key =~ ^[0-9]+$ ]]; then
    cut -d' ' -f"$key" "$file" | median
  else
    tr ' ' '\n' <"$file" | sed -n "s/^$key=//p" | median
  fi
}
