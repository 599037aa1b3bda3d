rule Win_Ransom_X : apt1 apt2
{
  meta:
    author = "team"
    score = -5
    active = true
    disabled = false
  strings:
    $a = "abc"
    $b = { 41 42 43 }
    $p = "xyz" private
  condition:
    $a or $b or $p
}

rule wide_and_expression
{
  meta:
    note = "wide text, an expression and no case"
  strings:
    $w = "hi" wide
    $r = /d[0-9]+e/
    $n = "NoCase" nocase
  condition:
    any of them
}

rule hex_with_wildcards
{
  meta:
    largest = 9223372036854775807
  strings:
    $h = { 00 01 02 ?? 04 }
  condition:
    $h at 0x40 or #h > 1
}

rule never
{
  strings:
    $q = "qqqq"
  condition:
    $q
}

private rule longer_than_sixteen
{
  condition:
    filesize > 16
}

rule uses_private_rule : size
{
  condition:
    longer_than_sixteen
}

rule always
{
  condition:
    true
}
