# Doxygen input filter for the public headers.
#
# Every public header opens with a plain "//" comment: what the family is for, its threading rules
# and a short example. This filter hands that opening comment to Doxygen as the header's file
# documentation ("///" lines with a \file command), so the headers keep their plain style and new
# headers need nothing extra. Everything after the opening comment passes unchanged, and the line
# count stays the same so that warnings point at the right lines.

BEGIN { opening = 1 }

opening && /^\/\/([^\/]|$)/ {
    line = "///" substr($0, 3)
    if (!marked) {
        line = line " \\file"
        marked = 1
    }
    print line
    next
}

{
    opening = 0
    print
}
