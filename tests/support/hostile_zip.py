#!/usr/bin/env python3
"""Writes ZIP archives made to waste a reader's time, for tests and benchmarks.

  hostile_zip.py overlap OUT N   N directory entries that all point at one deflated member
                                 which inflates to 1 MiB (N MiB in all from a small file)
  hostile_zip.py tiny OUT N      N stored members of one byte each (ZIP64 past 65,535)
  hostile_zip.py distinct OUT N  N separate deflated members of 1 MiB each
"""
import struct
import sys
import zlib


def local_header(name, method, crc, compressed, size):
    return struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, method, 0, 0, crc, compressed, size,
                       len(name), 0) + name


def directory_entry(name, method, crc, compressed, size, offset):
    return struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, method, 0, 0, crc,
                       compressed, size, len(name), 0, 0, 0, 0, 0, offset) + name


def end_records(count, directory_offset, directory_size):
    out = b''
    if count > 0xFFFF:
        zip64_end = directory_offset + directory_size
        out += struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, count, count,
                           directory_size, directory_offset)
        out += struct.pack('<IIQI', 0x07064b50, 0, zip64_end, 1)
        count = 0xFFFF
    return out + struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, count, count, directory_size,
                             directory_offset, 0)


def overlap(path, count):
    data = bytes(1024 * 1024)
    packed = zlib.compress(data, 9)[2:-4]  # raw deflate
    crc = zlib.crc32(data)
    name = b'cert.der'
    body = local_header(name, 8, crc, len(packed), len(data)) + packed
    directory = b''.join(
        directory_entry(b'c%06d.der' % i, 8, crc, len(packed), len(data), 0) for i in range(count))
    with open(path, 'wb') as out:
        out.write(body + directory + end_records(count, len(body), len(directory)))


def distinct(path, count):
    data = bytes(1024 * 1024)
    packed = zlib.compress(data, 9)[2:-4]
    crc = zlib.crc32(data)
    body = b''
    directory = b''
    for i in range(count):
        name = b'd%06d.der' % i
        directory += directory_entry(name, 8, crc, len(packed), len(data), len(body))
        body += local_header(name, 8, crc, len(packed), len(data)) + packed
    with open(path, 'wb') as out:
        out.write(body + directory + end_records(count, len(body), len(directory)))


def tiny(path, count):
    crc = zlib.crc32(b'x')
    with open(path, 'wb') as out:
        offsets = []
        position = 0
        for i in range(count):
            record = local_header(b'%07d' % i, 0, crc, 1, 1) + b'x'
            offsets.append(position)
            out.write(record)
            position += len(record)
        directory = bytearray()
        for i, offset in enumerate(offsets):
            directory += directory_entry(b'%07d' % i, 0, crc, 1, 1, offset)
        out.write(directory)
        out.write(end_records(count, position, len(directory)))


if __name__ == '__main__':
    kind, target, number = sys.argv[1], sys.argv[2], int(sys.argv[3])
    {'overlap': overlap, 'tiny': tiny, 'distinct': distinct}[kind](target, number)
