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


def main(out):
    os.makedirs(out, exist_ok=True)
    p = lambda *names: os.path.join(out, *names)
    run("convert", "-size", "64x64", "gradient:red-blue", "-quality", "90", p("front.jpg"))
    run("convert", "-size", "48x48", "xc:green", p("back.png"))
    front = open(p("front.jpg"), "rb").read()
    run("ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "anullsrc=r=44100:cl=mono", "-t", "0.5",
        "-c:a", "pcm_s16le", p("silence.wav"))
    ff = ["ffmpeg", "-v", "error", "-y", "-i", p("silence.wav")]

    # MP3, ID3v2.4: a back cover first, then the front cover.
    run(*ff, "-i", p("back.png"), "-i", p("front.jpg"), "-map", "0", "-map", "1", "-map", "2",
        "-c:a", "libmp3lame", "-c:v", "copy", "-id3v2_version", "4",
        "-metadata:s:v:0", "comment=Cover (back)", "-metadata:s:v:1", "comment=Cover (front)", p("v24.mp3"))
    # MP3, ID3v2.3: the front cover alone.
    run(*ff, "-i", p("front.jpg"), "-map", "0", "-map", "1", "-c:a", "libmp3lame", "-c:v", "copy",
        "-id3v2_version", "3", "-metadata:s:v", "comment=Cover (front)", p("v23.mp3"))
    # MP3 without a tag, for the folder's pictures and the handmade tags.
    run(*ff, "-c:a", "libmp3lame", "-write_id3v2", "0", p("plain.mp3"))
    frames = open(p("plain.mp3"), "rb").read()
    # MP3, ID3v2.2: a PIC frame (three-letter ids, a three-letter image format).
    pic = b"\x00JPG\x03\x00" + front
    frame = b"PIC" + struct.pack(">I", len(pic))[1:] + pic
    open(p("v22.mp3"), "wb").write(b"ID3\x02\x00\x00" + syncsafe(len(frame)) + frame + frames)
    # MP3 whose only picture is no image.
    apic = b"\x00text/plain\x00\x03\x00" + b"this is no picture at all"
    frame = b"APIC" + struct.pack(">I", len(apic)) + b"\x00\x00" + apic
    open(p("notimage.mp3"), "wb").write(b"ID3\x03\x00\x00" + syncsafe(len(frame)) + frame + frames)

    run(*ff, "-i", p("front.jpg"), "-map", "0", "-map", "1", "-c:a", "aac", "-c:v", "copy",
        "-disposition:v", "attached_pic", p("a.m4a"))
    run(*ff, "-i", p("front.jpg"), "-map", "0", "-map", "1", "-c:a", "pcm_s16be", "-c:v", "copy",
        "-write_id3v2", "1", "-metadata:s:v", "comment=Cover (front)", p("a.aiff"))
    run(*ff, p("a.flac"))
    run("metaflac", "--import-picture-from=3||||" + p("front.jpg"), p("a.flac"))
    run("opusenc", "--quiet", "--picture", p("front.jpg"), p("silence.wav"), p("a.opus"))
    run("oggenc", "--quiet", "-o", p("a.ogg"), p("silence.wav"))
    block = base64.b64encode(flac_picture_block(3, b"image/jpeg", front)).decode()
    run("vorbiscomment", "-a", "-t", "METADATA_BLOCK_PICTURE=" + block, p("a.ogg"))
    # WAV with an "id3 " chunk holding the ID3v2.3 tag of v23.mp3.
    tag, _ = id3v2_tag_of(p("v23.mp3"))
    wav = open(p("silence.wav"), "rb").read()
    chunk = b"id3 " + struct.pack("<I", len(tag)) + tag + (b"\x00" if len(tag) % 2 else b"")
    body = wav[8:] + chunk
    open(p("a.wav"), "wb").write(b"RIFF" + struct.pack("<I", len(body)) + body)

    # Folders: a plain file with its cover beside it, in the letter case a Windows tool writes.
    os.makedirs(p("sidecar"), exist_ok=True)
    open(p("sidecar", "track.mp3"), "wb").write(frames)
    open(p("sidecar", "Cover.JPG"), "wb").write(front)
    # A "cover" that is no image, and a folder picture that is.
    os.makedirs(p("sidecar2"), exist_ok=True)
    open(p("sidecar2", "track.mp3"), "wb").write(frames)
    open(p("sidecar2", "cover.png"), "wb").write(b"not a picture")
    run("convert", "-size", "32x32", "xc:yellow", p("sidecar2", "FOLDER.jpeg"))
    os.remove(p("silence.wav"))


if __name__ == "__main__":
    main(sys.argv[1])
