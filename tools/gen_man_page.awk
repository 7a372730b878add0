# Expands the manual page's Markdown source (packaging/mervane.8.md) into
# the Markdown that go-md2man turns into roff, so that the facts the page
# shares with the operators' documents are written once, in docs/.
#
# Usage: awk -v root=REPOSITORY -v out=OUT -f gen_man_page.awk packaging/mervane.8.md
#
# Every line of the source is copied, except a line
#
#     %include docs/FILE.md ANCHOR
#
# which is replaced by the body of the section of docs/FILE.md whose heading
# has the link anchor ANCHOR (the heading's text in lower case, without
# punctuation, blanks as hyphens, as in a link "FILE.md#ANCHOR"): every line
# up to the next heading of the same or a higher level. In that body:
# - a heading below the section's becomes a subsection ("## ");
# - a table becomes a list of terms: the first cell of a row is the term, the
#   other cells, each after its column's header, its description; a row with
#   only its first cell (a bold group name) stays a paragraph;
# - a link keeps its text only (the page has no links between documents);
# - fenced and indented code is copied as it is, but for the paths below;
# - "<" and ">" outside code are escaped, so that Markdown keeps them as text;
# - the installed paths the documents name for the prefix /usr become the
#   placeholders that installation fills in (@MERVANE_HOOK_PATH@ ...), so the
#   page names where the hook was installed.
# An anchor that names no section stops the build: exit status 1.
#
# Plain POSIX awk (mawk or gawk): the build needs no other language.

function slug(text) {
  text = tolower(text)
  gsub(/[^a-z0-9_ -]/, "", text)
  gsub(/ /, "-", text)
  return text
}

function heading_level(line) {
  if (match(line, /^#+ /)) return RLENGTH - 1
  return 0
}

# The installed paths, as the documents give them for the prefix /usr.
function placeholders(line) {
  gsub(/\/usr\/libexec\/oci\/hooks\.d\/mervane/, "@MERVANE_HOOK_PATH@", line)
  gsub(/\/usr\/share\/containers\/oci\/hooks\.d\/mervane\.json/, "@MERVANE_HOOKS_FILE@", line)
  gsub(/\/etc\/cdi\/mervane\.json/, "@MERVANE_CDI_SPEC@", line)
  gsub(/\/usr\/libexec\/mervane\/mervane-runc/, "@MERVANE_RUNC_WRAPPER@", line)
  gsub(/\/usr\/share\/mervane\/docker-daemon\.json/, "@MERVANE_DOCKER_DAEMON_JSON@", line)
  return line
}

# Text outside code spans: links reduced to their text, angle brackets
# escaped.
function plain(text,    out, link, label) {
  out = ""
  while (match(text, /\[[^]]*\]\([^)]*\)/)) {
    link = substr(text, RSTART, RLENGTH)
    label = link
    sub(/\]\(.*$/, "", label)
    out = out substr(text, 1, RSTART - 1) substr(label, 2)
    text = substr(text, RSTART + RLENGTH)
  }
  text = out text
  gsub(/</, "\\<", text)
  gsub(/>/, "\\>", text)
  return text
}

# One line of Markdown text: only the parts outside `code` are changed.
function inline(line,    parts, n, i, out) {
  n = split(line, parts, "`")
  out = ""
  for (i = 1; i <= n; i++) {
    if (i > 1) out = out "`"
    out = out (i % 2 ? plain(parts[i]) : parts[i])
  }
  return placeholders(out)
}

function trim(s) {
  sub(/^[ \t]+/, "", s)
  sub(/[ \t]+$/, "", s)
  return s
}

# The cells of a table row "| a | b |" into cells[1..n]; returns n.
function cells_of(row, cells,    n, i, raw) {
  row = trim(row)
  sub(/^\|/, "", row)
  sub(/\|$/, "", row)
  n = split(row, raw, "|")
  for (i = 1; i <= n; i++) cells[i] = trim(raw[i])
  return n
}

function emit_table(    i, j, n, header, cells, text, k) {
  n = cells_of(table[1], header)
  for (i = 3; i <= table_rows; i++) {
    k = cells_of(table[i], cells)
    text = ""
    for (j = 2; j <= k; j++) {
      if (cells[j] == "") continue
      text = text (text == "" ? "" : " ") "*" toupper(substr(header[j], 1, 1)) substr(header[j], 2) ":* " cells[j]
      if (cells[j] !~ /\.$/) text = text "."
    }
    if (text == "") {
      print inline(cells[1]) > out
      print "" > out
      continue
    }
    print inline(cells[1]) > out
    print ": " inline(text) > out
    print "" > out
  }
  table_rows = 0
}

function include(file, anchor,    path, line, level, found, fence, l, blank, code) {
  path = root "/" file
  found = 0
  fence = 0
  blank = 1
  code = 0
  table_rows = 0
  while ((getline line < path) > 0) {
    if (!fence && line ~ /^```/) {
      if (found) {
        if (table_rows) emit_table()
        print placeholders(line) > out
      }
      fence = 1
      continue
    }
    if (fence) {
      if (line ~ /^```/) fence = 0
      if (found) print placeholders(line) > out
      continue
    }
    # An indented code block: four blanks after a blank line, until a line
    # that is neither blank nor indented so.
    if (line ~ /^    / && (blank || code)) {
      code = 1
      blank = 0
      if (found) {
        if (table_rows) emit_table()
        print placeholders(line) > out
      }
      continue
    }
    code = 0
    blank = line ~ /^[ \t]*$/
    l = heading_level(line)
    if (!found) {
      if (l && slug(substr(line, l + 2)) == anchor) {
        found = 1
        level = l
      }
      continue
    }
    if (l && l <= level) break
    if (line ~ /^\|/) {
      table[++table_rows] = line
      continue
    }
    if (table_rows) emit_table()
    if (l) {
      print "## " inline(substr(line, l + 2)) > out
      continue
    }
    print inline(line) > out
  }
  if (table_rows) emit_table()
  close(path)
  if (!found) {
    printf "gen_man_page.awk: %s has no section #%s\n", file, anchor > "/dev/stderr"
    failed = 1
    exit 1
  }
}

BEGIN {
  if (out == "") out = "/dev/stdout"
}

$1 == "%include" && NF == 3 {
  include($2, $3)
  next
}

{ print > out }

END {
  if (failed) exit 1
}
