#!/usr/bin/env python3
"""Makes the audio files with covers that the collection tests read, with the tools people
tag their files with: ImageMagick draws the pictures, ffmpeg attaches them to MP3, M4A and
AIFF, metaflac to FLAC, opusenc to Opus, vorbiscomment to Ogg Vorbis. What no tool here writes
(an ID3v2.2 tag, WAV's ID3 chunk, a picture that is no image) is put together byte by byte.

    make_media.py OUT_DIR
"""
import base64
import os
import struct
import subprocess
import sys


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def syncsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def id3v2_tag_of(mp3):
    """The ID3v2 tag at the start of an MP3 file, header included."""
    data = open(mp3, "rb").read()
    assert data[:3] == b"ID3"
    size = (data[6] << 21) | (data[7] << 14) | (data[8] << 7) | data[9]
    return data[: 10 + size], data[10 + size :]


def flac_picture_block(picture_type, mime, image):
    return (struct.pack(">I", picture_type) + struct.pack(">I", len(mime)) + mime + struct.pack(">I", 0)
            + struct.pack(">IIII", 64, 64, 24, 0) + struct.pack(">I", len(image)) + image)


# Each file's own front cover, so a test can tell whose cover it got: cover-NAME.jpg. The MP3
# with ID3v2.4 has front.jpg. Every format that holds several pictures has the back cover
# (back.png) first, so only a reader that looks for the front cover finds the right one.
FRONTS = {
    "v23": "gradient:orange-purple", "v22": "gradient:yellow-black", "m4a": "gradient:cyan-magenta",
    "aiff": "gradient:white-navy", "flac": "gradient:lime-maroon", "opus": "gradient:pink-teal",
    "ogg": "gradient:gold-indigo", "wav": "gradient:salmon-darkgreen", "sidecar": "gradient:khaki-crimson",
}


def main(out):
    os.makedirs(out, exist_ok=True)
    p = lambda *names: os.path.join(out, *names)
    run("convert", "-size", "64x64", "gradient:red-blue", "-quality", "90", p("front.jpg"))
    run("convert", "-size", "48x48", "xc:green", p("back.png"))
    for name, drawing in FRONTS.items():
        run("convert", "-size", "64x64", drawing, "-quality", "90", p("cover-%s.jpg" % name))
    cover = lambda name: open(p("cover-%s.jpg" % name), "rb").read()
    back = open(p("back.png"), "rb").read()
    run("ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "anullsrc=r=44100:cl=mono", "-t", "0.5",
        "-c:a", "pcm_s16le", p("silence.wav"))
    ff = ["ffmpeg", "-v", "error", "-y", "-i", p("silence.wav")]
    back_then = lambda front: ["-i", p("back.png"), "-i", front, "-map", "0", "-map", "1", "-map", "2",
                               "-metadata:s:v:0", "comment=Cover (back)", "-metadata:s:v:1", "comment=Cover (front)"]

    # MP3, ID3v2.4: a back cover first, then the front cover.
    run(*ff, *back_then(p("front.jpg")), "-c:a", "libmp3lame", "-c:v", "copy", "-id3v2_version", "4", p("v24.mp3"))
    # MP3, ID3v2.3: the front cover alone.
    run(*ff, "-i", p("cover-v23.jpg"), "-map", "0", "-map", "1", "-c:a", "libmp3lame", "-c:v", "copy",
        "-id3v2_version", "3", "-metadata:s:v", "comment=Cover (front)", p("v23.mp3"))
    # MP3 without a tag, for the folder's pictures and the handmade tags.
    run(*ff, "-c:a", "libmp3lame", "-write_id3v2", "0", p("plain.mp3"))
    frames = open(p("plain.mp3"), "rb").read()
    # MP3, ID3v2.2: a PIC frame (three-letter ids, a three-letter image format).
    pic = b"\x00JPG\x03\x00" + cover("v22")
    frame = b"PIC" + struct.pack(">I", len(pic))[1:] + pic
    open(p("v22.mp3"), "wb").write(b"ID3\x02\x00\x00" + syncsafe(len(frame)) + frame + frames)
    # MP3 whose only picture is no image.
    apic = b"\x00text/plain\x00\x03\x00" + b"this is no picture at all"
    frame = b"APIC" + struct.pack(">I", len(apic)) + b"\x00\x00" + apic
    open(p("notimage.mp3"), "wb").write(b"ID3\x03\x00\x00" + syncsafe(len(frame)) + frame + frames)

    run(*ff, "-i", p("cover-m4a.jpg"), "-map", "0", "-map", "1", "-c:a", "aac", "-c:v", "copy",
        "-disposition:v", "attached_pic", p("a.m4a"))
    run(*ff, *back_then(p("cover-aiff.jpg")), "-c:a", "pcm_s16be", "-c:v", "copy", "-write_id3v2", "1", p("a.aiff"))
    run(*ff, p("a.flac"))
    run("metaflac", "--import-picture-from=4||||" + p("back.png"), p("a.flac"))
    run("metaflac", "--import-picture-from=3||||" + p("cover-flac.jpg"), p("a.flac"))
    run("opusenc", "--quiet", "--picture", "4||||" + p("back.png"), "--picture", "3||||" + p("cover-opus.jpg"),
        p("silence.wav"), p("a.opus"))
    run("oggenc", "--quiet", "-o", p("a.ogg"), p("silence.wav"))
    for kind, mime, image in ((4, b"image/png", back), (3, b"image/jpeg", cover("ogg"))):
        block = base64.b64encode(flac_picture_block(kind, mime, image)).decode()
        run("vorbiscomment", "-a", "-t", "METADATA_BLOCK_PICTURE=" + block, p("a.ogg"))
    # WAV with an "id3 " chunk holding an ID3v2.3 tag with a back and a front cover.
    run(*ff, *back_then(p("cover-wav.jpg")), "-c:a", "libmp3lame", "-c:v", "copy", "-id3v2_version", "3",
        p("wavtag.mp3"))
    tag, _ = id3v2_tag_of(p("wavtag.mp3"))
    os.remove(p("wavtag.mp3"))
    wav = open(p("silence.wav"), "rb").read()
    chunk = b"id3 " + struct.pack("<I", len(tag)) + tag + (b"\x00" if len(tag) % 2 else b"")
    body = wav[8:] + chunk
    open(p("a.wav"), "wb").write(b"RIFF" + struct.pack("<I", len(body)) + body)

    # Folders: a plain file with its cover beside it, in the letter case a Windows tool writes.
    os.makedirs(p("sidecar"), exist_ok=True)
    open(p("sidecar", "track.mp3"), "wb").write(frames)
    open(p("sidecar", "Cover.JPG"), "wb").write(cover("sidecar"))
    # A "cover" that is no image, and a folder picture that is.
    os.makedirs(p("sidecar2"), exist_ok=True)
    open(p("sidecar2", "track.mp3"), "wb").write(frames)
    open(p("sidecar2", "cover.png"), "wb").write(b"not a picture")
    run("convert", "-size", "32x32", "xc:yellow", p("sidecar2", "FOLDER.jpeg"))
    os.remove(p("silence.wav"))


if __name__ == "__main__":
    main(sys.argv[1])
