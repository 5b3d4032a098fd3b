// Typed array views: the one record through which ssim_plane_sums touches array memory, and
// the gate at which array arguments are accepted or refused. A view addresses the exporter's
// memory in place; nothing is converted or copied.
#ifndef VORLANE_SSIM_KERNELS_ARRAY_VIEW_H
#define VORLANE_SSIM_KERNELS_ARRAY_VIEW_H

#include "release.h"

#include <cstdlib>
#include <cstring>

enum { VIEW_MAX_RANK = 3 };

// A bound view, or a None view (no buffer, every extent and stride 0). A zero-initialised
// record is unbound, so a cleanup block can release every view whether or not it was bound.
struct array_view {
    Py_buffer owner;  // owner.obj is NULL when no buffer is held
    char *data;
    Py_ssize_t extent[VIEW_MAX_RANK];
    Py_ssize_t stride[VIEW_MAX_RANK];  // in bytes
};

struct view_kind {
    int rank;
    char letter;            // the one struct-format item the buffer must describe
    Py_ssize_t item_size;
    const char *type_name;  // as it appears in messages
    int flags;              // the buffer request
};

static const view_kind READONLY_FLOAT32_3D = {3, 'f', 4, "const float", PyBUF_C_CONTIGUOUS | PyBUF_FORMAT};
static const view_kind READONLY_FLOAT32_1D = {1, 'f', 4, "const float", PyBUF_C_CONTIGUOUS | PyBUF_FORMAT};
static const view_kind WRITABLE_FLOAT32_3D = {3, 'f', 4, "float",
                                              PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE};
static const view_kind WRITABLE_FLOAT64_1D = {1, 'd', 8, "double",
                                              PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE};

// The further kinds of the plane variants module: planes of the other sample types, float64
// windows and work arrays, and the range notes.
static const view_kind READONLY_UINT8_3D = {3, 'B', 1, "const unsigned char", PyBUF_C_CONTIGUOUS | PyBUF_FORMAT};
static const view_kind READONLY_UINT16_3D = {3, 'H', 2, "const unsigned short", PyBUF_C_CONTIGUOUS | PyBUF_FORMAT};
static const view_kind READONLY_INT16_3D = {3, 'h', 2, "const short", PyBUF_C_CONTIGUOUS | PyBUF_FORMAT};
static const view_kind READONLY_FLOAT64_3D = {3, 'd', 8, "const double", PyBUF_C_CONTIGUOUS | PyBUF_FORMAT};
static const view_kind READONLY_FLOAT64_1D = {1, 'd', 8, "const double", PyBUF_C_CONTIGUOUS | PyBUF_FORMAT};
static const view_kind WRITABLE_FLOAT64_3D = {3, 'd', 8, "double",
                                              PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE};
static const view_kind WRITABLE_INT8_1D = {1, 'b', 1, "signed char",
                                           PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE};
static const view_kind WRITABLE_UINT8_1D = {1, 'B', 1, "unsigned char",
                                            PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE};

// Struct-format item letters: how a refusal describes them, and their size and alignment under
// "@" (native) and under the standard marks "=", "<" and "^".
struct format_letter {
    const char *code;  // the letter, or "Z" and the letter for complex types
    const char *description;
    Py_ssize_t native_size, native_align, standard_size;
};

static const format_letter FORMAT_LETTERS[] = {
    {"?", "'bool'", 1, 1, 1},
    {"c", "'char'", 1, 1, 1},
    {"b", "'signed char'", 1, 1, 1},
    {"B", "'unsigned char'", 1, 1, 1},
    {"h", "'short'", 2, 2, 2},
    {"H", "'unsigned short'", 2, 2, 2},
    {"i", "'int'", 4, 4, 4},
    {"I", "'unsigned int'", 4, 4, 4},
    {"l", "'long'", sizeof(long), alignof(long), 4},
    {"L", "'unsigned long'", sizeof(long), alignof(long), 4},
    {"q", "'long long'", 8, alignof(long long), 8},
    {"Q", "'unsigned long long'", 8, alignof(long long), 8},
    {"f", "'float'", 4, alignof(float), 4},
    {"d", "'double'", 8, alignof(double), 8},
    {"g", "'long double'", sizeof(long double), alignof(long double), 0},
    {"Zf", "'complex float'", 8, alignof(float), 8},
    {"Zd", "'complex double'", 16, alignof(double), 16},
    {"Zg", "'complex long double'", 2 * sizeof(long double), alignof(long double), 0},
    {"O", "Python object", sizeof(PyObject *), alignof(PyObject *), 0},
    {"s", "a string", 1, 1, 1},
    {"p", "a string", 1, 1, 1},
};

static const format_letter *find_format_letter(const char *code, size_t length)
{
    for (const auto &letter : FORMAT_LETTERS) {
        if (std::strlen(letter.code) == length && std::memcmp(letter.code, code, length) == 0)
            return &letter;
    }
    return NULL;
}

// `quote` surrounds `expected`: a single quote around a type name, nothing around "end".
static int format_mismatch(const char *quote, const char *expected, const char *found)
{
    PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", quote, expected, quote,
                 found);
    return -1;
}

// Checks that `format` describes exactly one item of the kind's element type. Reads the string
// left to right, stops at the first refusal and never reads past its terminating NUL.
// Returns 0, or -1 with a ValueError set.
static int check_format(const view_kind *kind, const char *format)
{
    const format_letter *item = NULL;  // the item found, once it has been found
    char mark = '@';                   // the size and order mark in force
    Py_ssize_t offset = 0;             // bytes described before the next field
    Py_ssize_t count = 1;              // pending repeat count, saturated
    // Struct nesting, and the depths of the outermost enclosing struct repeated zero times and
    // of the outermost repeated more than once: only whether the repeats multiply to 0, 1 or
    // more matters.
    Py_ssize_t depth = 0, zero_depth = -1, many_depth = -1;
    const Py_ssize_t count_cap = 1000000;

    for (const char *p = format;; p++) {
        char ch = *p;
        switch (ch) {
        case '\0':
            if (!item)
                return format_mismatch("'", kind->type_name, "end");
            return 0;
        case ' ': case '\r': case '\n':
            continue;
        case '@': case '=': case '<': case '^':
            mark = ch;
            continue;
        case '>': case '!':
            PyErr_SetString(PyExc_ValueError, "Big-endian buffer not supported on little-endian compiler");
            return -1;
        case ':':
            // A field name, skipped up to its closing colon.
            for (p++; *p != ':'; p++) {
                if (*p == '\0') {
                    PyErr_SetString(PyExc_ValueError, "Unterminated field name in buffer dtype format string");
                    return -1;
                }
            }
            continue;
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
            count = 0;
            for (; *p >= '0' && *p <= '9'; p++) {
                if (count < count_cap)
                    count = count * 10 + (*p - '0');
            }
            p--;
            continue;
        case 'T':
            if (p[1] != '{') {
                PyErr_SetString(PyExc_ValueError, "Buffer acquisition: Expected '{' after 'T'");
                return -1;
            }
            p++;
            depth++;
            if (count == 0 && zero_depth < 0)
                zero_depth = depth;
            if (count > 1 && many_depth < 0)
                many_depth = depth;
            count = 1;
            continue;
        case '}':
            if (depth == 0)
                break;
            if (zero_depth == depth)
                zero_depth = -1;
            if (many_depth == depth)
                many_depth = -1;
            depth--;
            continue;
        case '(': {
            if (count != 1) {
                PyErr_SetString(PyExc_ValueError, "Cannot handle repeated arrays in format string");
                return -1;
            }
            int dims = 0;
            bool in_number = false;
            for (p++; *p != ')' && *p != '\0'; p++) {
                if (*p >= '0' && *p <= '9') {
                    dims += !in_number;
                    in_number = true;
                } else if (*p == ',' || *p == ' ') {
                    in_number = false;
                } else {
                    PyErr_Format(PyExc_ValueError,
                                 "Does not understand character buffer dtype format string ('%c')",
                                 (int)(unsigned char)*p);
                    return -1;
                }
            }
            PyErr_Format(PyExc_ValueError, "Expected %d dimension(s), got %d", 0, dims);
            return -1;
        }
        case 'x':
            if (zero_depth < 0)
                offset += count;
            count = 1;
            continue;
        default:
            break;
        }

        // An item letter, or a character the check does not know.
        size_t length = 1;
        if (ch == 'Z') {
            if (p[1] != 'f' && p[1] != 'd' && p[1] != 'g') {
                PyErr_Format(PyExc_ValueError, "Unexpected format string character: '%c'", 'Z');
                return -1;
            }
            length = 2;
        }
        const format_letter *letter = find_format_letter(p, length);
        if (!letter) {
            PyErr_Format(PyExc_ValueError, "Does not understand character buffer dtype format string ('%c')",
                         (int)(unsigned char)ch);
            return -1;
        }
        p += length - 1;
        bool repeated = count > 1 || many_depth >= 0;
        bool present = count > 0 && zero_depth < 0;
        count = 1;
        if (!present)
            continue;
        if (item)
            return format_mismatch("", "end", letter->description);
        if (length != 1 || letter->code[0] != kind->letter)
            return format_mismatch("'", kind->type_name, letter->description);
        if (offset != 0) {
            Py_ssize_t align = mark == '@' ? letter->native_align : 1;
            Py_ssize_t field_offset = (offset + align - 1) / align * align;
            PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch; next field is at offset %zd but %zd expected",
                         field_offset, (Py_ssize_t)0);
            return -1;
        }
        if (repeated)
            return format_mismatch("", "end", letter->description);
        item = letter;
        offset += mark == '@' ? letter->native_size : letter->standard_size;
    }
}

// Gives the buffer back, also while an exception is set (release_aside).
static void view_release(array_view *view)
{
    release_aside(&view->owner, NULL);
    std::memset(view, 0, sizeof *view);
}

// Binds `obj` to a view of `kind`: a None view for None, otherwise a view on the object's
// buffer once its rank, element type, item size and layout have been checked, in that order.
// Returns 0, or -1 with an exception set and nothing held.
static int view_bind(array_view *view, const view_kind *kind, PyObject *obj)
{
    std::memset(view, 0, sizeof *view);
    if (obj == Py_None)
        return 0;

    Py_buffer *buf = &view->owner;
    if (PyObject_GetBuffer(obj, buf, kind->flags) < 0)
        return -1;
    // A buffer that reports dimensions but no shape is read as one-dimensional, as the buffer
    // protocol describes a shapeless buffer; a 0-d buffer has no shape and no dimensions.
    int ndim = buf->shape || buf->ndim == 0 ? buf->ndim : 1;
    if (ndim != kind->rank) {
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)",
                     kind->rank, ndim);
        goto error;
    }
    // A buffer without a format is one of unsigned bytes.
    if (check_format(kind, buf->format ? buf->format : "B") < 0)
        goto error;
    if (buf->itemsize != kind->item_size) {
        PyErr_Format(PyExc_ValueError, "Item size of buffer (%zu byte%s) does not match size of '%s' (%zu byte%s)",
                     (size_t)buf->itemsize, buf->itemsize >= 2 ? "s" : "", kind->type_name,
                     (size_t)kind->item_size, kind->item_size >= 2 ? "s" : "");
        goto error;
    }

    for (int d = 0; d < ndim; d++)
        view->extent[d] = buf->shape ? buf->shape[d] : buf->len / buf->itemsize;
    if (buf->len > 0) {
        for (int d = 0; d < ndim; d++) {
            if (view->extent[d] >= 2 && buf->strides) {
                Py_ssize_t s = buf->strides[d];
                if (d == ndim - 1 ? s != buf->itemsize : std::llabs(s) < buf->itemsize) {
                    PyErr_SetString(PyExc_ValueError, "Buffer and memoryview are not contiguous in the same dimension.");
                    goto error;
                }
            }
            if (view->extent[d] >= 2 && !buf->strides && buf->suboffsets) {
                PyErr_SetString(PyExc_ValueError, "Buffer exposes suboffsets but no strides");
                goto error;
            }
            if (buf->suboffsets && buf->suboffsets[d] >= 0) {
                PyErr_Format(PyExc_ValueError, "Buffer not compatible with direct access in dimension %d.", d);
                goto error;
            }
        }
        if (buf->strides) {
            Py_ssize_t expected = buf->itemsize;
            for (int d = ndim - 1; d >= 0; d--) {
                if (view->extent[d] >= 2 && buf->strides[d] != expected) {
                    PyErr_SetString(PyExc_ValueError, "Buffer not C contiguous.");
                    goto error;
                }
                expected *= view->extent[d];
            }
        }
    }

    view->data = (char *)buf->buf;
    {
        Py_ssize_t row_major = buf->itemsize;
        for (int d = ndim - 1; d >= 0; d--) {
            view->stride[d] = buf->strides ? buf->strides[d] : row_major;
            row_major *= view->extent[d];
        }
    }
    return 0;

error:
    view_release(view);
    return -1;
}

#endif
