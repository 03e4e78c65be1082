# Feeds a byte stream to pyte's 80 x 25 screen and prints its 25 rows.
import sys

import pyte

screen = pyte.Screen(80, 25)
stream = pyte.ByteStream(screen)
with open(sys.argv[1], "rb") as f:
    stream.feed(f.read())
for line in screen.display:
    print(line.rstrip())
