/*
 * Decides whether a DLL on disk is complete enough to be loaded, without running any of it.
 * pe_file_check maps the file read-only, tests the DOS and NT headers and builds an image, a view
 * that turns addresses in the loaded module (RVAs) into file bytes. headers_sound has to run
 * first, because the relocation, import, thread-storage and export checks rely on the section
 * table and directories it has passed. Pointers into the file are valid only while mapped_file
 * holds the view, so nothing but a status leaves pe_file_check.
 */
#include "ext/pe_file.h"

#include <string.h>

namespace {

// Owns the handles and the view for one check. Each field starts at its empty value, so the
// destructor releases just what was obtained, whichever return ends pe_file_check.
struct mapped_file {
    HANDLE file = INVALID_HANDLE_VALUE;
    HANDLE mapping = NULL;
    const uint8_t* view = NULL;
    uint64_t size = 0;
    ~mapped_file()
    {
        if (view) UnmapViewOfFile(view);
        if (mapping) CloseHandle(mapping);
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
};

// Upper bounds for values read from the file, so that a damaged one ends in a refusal and not in a
// very long loop. max_image_bytes is 1 GiB; max_name_bytes includes the terminating NUL.
constexpr uint32_t max_sections = 96;
constexpr uint32_t max_image_bytes = 1u << 30;
constexpr uint32_t max_imports = 4096;
constexpr uint32_t max_thunks = 65536;
constexpr uint32_t max_name_bytes = 4096;

// A power of two shares no bit with its predecessor: 4096 & 4095 is 0, while 4608 & 4607 is 4096.
// Zero is refused separately.
inline bool power_of_two(uint32_t v) { return v && !(v & (v - 1)); }
// a must be a power of two. The mask is widened before it is inverted, so the upper half of v
// survives. align_up(0x1234, 0x1000) is 0x2233 with the low 12 bits cleared, 0x2000.
inline uint64_t align_up(uint64_t v, uint32_t a) { return (v + a - 1) & ~(uint64_t)(a - 1); }

// The image as the loader would lay it out, read from the file.
struct image {
    const uint8_t* view;
    uint64_t size;                  // of the file
    const IMAGE_NT_HEADERS64* nt;
    const IMAGE_SECTION_HEADER* sections;
    uint32_t count;
    uint32_t image_size;
    uint32_t section_alignment;

    // End of section i in the image as far as it can be used: what it
    // declares (a loader may map no more).
    uint64_t virtual_end(uint32_t i) const
    {
        const IMAGE_SECTION_HEADER& s = sections[i];
        // A VirtualSize of 0 means that the raw size counts. With VirtualAddress 0x1000, span
        // 0x1234 and alignment 0x1000 the end is 0x3000.
        uint64_t span = s.Misc.VirtualSize ? s.Misc.VirtualSize : s.SizeOfRawData;
        return s.VirtualAddress + align_up(span, section_alignment);
    }
    // End of what section i may cover: its declared span, or the file bytes a
    // loader may copy there, whichever is longer.
    uint64_t covered_end(uint32_t i) const
    {
        const IMAGE_SECTION_HEADER& s = sections[i];
        // headers_sound tests for overlap with this longer end, while address lookups go by
        // virtual_end.
        uint64_t span = s.Misc.VirtualSize > s.SizeOfRawData ? s.Misc.VirtualSize : s.SizeOfRawData;
        return s.VirtualAddress + align_up(span, section_alignment);
    }
    // The section whose image span holds [rva, rva + length), or -1.
    int section_of(uint64_t rva, uint64_t length) const
    {
        // The whole range must fit into one section. A range across two neighbours gives -1, and
        // so does one in the headers, which belong to no section.
        for (uint32_t i = 0; i < count; ++i)
            if (rva >= sections[i].VirtualAddress && rva + length <= virtual_end(i)) return (int)i;
        return -1;
    }
    // File bytes of [rva, rva + length) when the file holds all of them.
    const uint8_t* bytes(uint64_t rva, uint64_t length) const
    {
        int i = section_of(rva, length);
        if (i < 0) return NULL;
        const IMAGE_SECTION_HEADER& s = sections[i];
        uint64_t into = rva - s.VirtualAddress;
        // The part of a section beyond SizeOfRawData is zero-filled in memory and has no bytes in
        // the file. NULL can therefore also stand for a valid image address; section_of tells the
        // two apart.
        if (into + length > s.SizeOfRawData) return NULL;
        uint64_t at = (uint64_t)s.PointerToRawData + into;
        if (at + length > size) return NULL;
        return view + at;
    }
    // A NUL-terminated text at rva that the file holds whole.
    const char* text(uint64_t rva) const
    {
        // The range grows a byte at a time, so the search for the NUL never reads past the section
        // or the file.
        for (uint32_t n = 1; n <= max_name_bytes; ++n) {
            const uint8_t* p = bytes(rva, n);
            if (!p) return NULL;
            if (!p[n - 1]) return (const char*)p;
        }
        return NULL;
    }
    bool has(uint64_t rva, uint64_t length, uint32_t characteristics) const
    {
        int i = section_of(rva, length);
        return i >= 0 && (sections[i].Characteristics & characteristics) == characteristics;
    }
    bool executable(uint64_t rva) const { return has(rva, 1, IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_CNT_CODE); }
    const IMAGE_DATA_DIRECTORY* directory(uint32_t which) const
    {
        // Entries from NumberOfRvaAndSizes on are not in use, although the header's array has room
        // for them. An entry whose address and size are both 0 counts as absent too.
        if (which >= nt->OptionalHeader.NumberOfRvaAndSizes) return NULL;
        const IMAGE_DATA_DIRECTORY* d = &nt->OptionalHeader.DataDirectory[which];
        return d->VirtualAddress || d->Size ? d : NULL;
    }
};

bool headers_sound(const image& im)
{
    const IMAGE_OPTIONAL_HEADER64& o = im.nt->OptionalHeader;
    // The alignments are tested first, because align_up and the remainder tests below need them to
    // be nonzero powers of two.
    if (!power_of_two(o.FileAlignment) || o.FileAlignment < 512 || o.FileAlignment > 65536) return false;
    if (!power_of_two(o.SectionAlignment) || o.SectionAlignment < o.FileAlignment) return false;
    // The base must be a nonzero multiple of 64 KiB. The upper limit, together with
    // max_image_bytes, keeps base plus image size from wrapping in the later address tests.
    if (o.ImageBase & 0xFFFF || o.ImageBase >= 0x00007FF000000000ull || !o.ImageBase) return false;
    if (!o.SizeOfImage || o.SizeOfImage > max_image_bytes || o.SizeOfImage % o.SectionAlignment) return false;
    if (o.SizeOfHeaders > im.size || o.SizeOfHeaders > o.SizeOfImage) return false;
    if (o.NumberOfRvaAndSizes > IMAGE_NUMBEROF_DIRECTORY_ENTRIES) return false;
    // The section table must lie inside the declared headers; pe_file_check has already made sure
    // that it lies inside the file.
    uint64_t headers_end = (uint64_t)((const uint8_t*)(im.sections + im.count) - im.view);
    if (o.SizeOfHeaders < headers_end) return false;
    // next is the lowest address the following section may take, which keeps the sections in
    // ascending order and free of overlap. With SizeOfHeaders 0x400 and alignment 0x1000 the first
    // section may start at 0x1000.
    uint64_t next = align_up(o.SizeOfHeaders, o.SectionAlignment);
    for (uint32_t i = 0; i < im.count; ++i) {
        const IMAGE_SECTION_HEADER& s = im.sections[i];
        if (s.VirtualAddress % o.SectionAlignment || s.VirtualAddress < next) return false;
        next = im.covered_end(i);
        if (next > o.SizeOfImage) return false;
        // A section without raw data has no file position to check.
        if (s.SizeOfRawData) {
            if (s.PointerToRawData % o.FileAlignment || s.PointerToRawData < o.SizeOfHeaders) return false;
            if ((uint64_t)s.PointerToRawData + s.SizeOfRawData > im.size) return false;
        }
        // What a section holds and what it may be used for agree: code runs,
        // zero-filled data is written, everything is read.
        uint32_t c = s.Characteristics;
        if (!(c & IMAGE_SCN_MEM_READ)) return false;
        if ((c & IMAGE_SCN_CNT_CODE) && !(c & IMAGE_SCN_MEM_EXECUTE)) return false;
        // Code comes whole from the file: none of it is ever zero-filled.
        if ((c & (IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE)) && s.SizeOfRawData < s.Misc.VirtualSize) return false;
        if ((c & IMAGE_SCN_CNT_UNINITIALIZED_DATA) && !(c & IMAGE_SCN_MEM_WRITE)) return false;
    }
    // An entry point of 0 means that the DLL has none.
    if (o.AddressOfEntryPoint && !im.executable(o.AddressOfEntryPoint)) return false;
    // The directories the loader reads lie in the file; the others at least in the image.
    static const uint32_t read_at_load[] = {IMAGE_DIRECTORY_ENTRY_EXPORT, IMAGE_DIRECTORY_ENTRY_IMPORT,
                                            IMAGE_DIRECTORY_ENTRY_EXCEPTION, IMAGE_DIRECTORY_ENTRY_BASERELOC,
                                            IMAGE_DIRECTORY_ENTRY_TLS, IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG,
                                            IMAGE_DIRECTORY_ENTRY_IAT, IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT};
    for (uint32_t i = 0; i < o.NumberOfRvaAndSizes; ++i) {
        const IMAGE_DATA_DIRECTORY* d = im.directory(i);
        if (!d || i == IMAGE_DIRECTORY_ENTRY_SECURITY) continue;   // a file offset, never loaded
        // A bound import table or a .NET header makes the file malformed here, wherever it points.
        if (i == IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT || i == IMAGE_DIRECTORY_ENTRY_COM_DESCRIPTOR) return false;
        bool read = false;
        for (uint32_t r : read_at_load) read |= r == i;
        // The directories in read_at_load need all their bytes in the file, which the functions
        // below rely on. For the others a range inside one section is enough.
        if (read ? !im.bytes(d->VirtualAddress, d->Size) : im.section_of(d->VirtualAddress, d->Size) < 0)
            return false;
    }
    return true;
}

// Every relocation lands inside a section, and every pointer it adjusts
// points into the image (a wrong image base would make them all wrong).
bool relocations_sound(const image& im)
{
    const IMAGE_DATA_DIRECTORY* d = im.directory(IMAGE_DIRECTORY_ENTRY_BASERELOC);
    if (!d) return true;
    // p cannot be NULL, because headers_sound has already found all d->Size bytes in the file.
    const uint8_t* p = im.bytes(d->VirtualAddress, d->Size);
    uint64_t base = im.nt->OptionalHeader.ImageBase;
    for (uint32_t at = 0; at + sizeof(IMAGE_BASE_RELOCATION) <= d->Size;) {
        IMAGE_BASE_RELOCATION block;
        memcpy(&block, p + at, sizeof block);
        // A block must at least hold its own header, or the loop might never advance. The
        // subtraction cannot wrap, as the loop condition leaves at least 8 bytes.
        if (block.SizeOfBlock < sizeof block || block.SizeOfBlock % 4 || block.SizeOfBlock > d->Size - at)
            return false;
        // A block of 12 bytes has (12 - 8) / 2 = 2 entries.
        uint32_t entries = (block.SizeOfBlock - sizeof block) / 2;
        for (uint32_t e = 0; e < entries; ++e) {
            uint16_t entry;
            memcpy(&entry, p + at + sizeof block + 2 * e, 2);
            // The top 4 bits are the type, the low 12 the offset from the block's address: entry
            // 0xA123 in a block at 0x2000 is type 10 (DIR64) for address 0x2123.
            uint32_t type = entry >> 12;
            // These entries are padding that fills a block up to a multiple of 4 bytes.
            if (type == IMAGE_REL_BASED_ABSOLUTE) continue;
            if (type != IMAGE_REL_BASED_DIR64) return false;
            uint64_t target = (uint64_t)block.VirtualAddress + (entry & 0xFFF);
            int in = im.section_of(target, 8);
            if (in < 0 || (im.sections[in].Characteristics & IMAGE_SCN_MEM_DISCARDABLE)) return false;
            const uint8_t* value = im.bytes(target, 8);
            // Without file bytes the target lies in a zero-filled part, so there is no stored
            // pointer to compare.
            if (value) {
                uint64_t v;
                memcpy(&v, value, 8);
                // The first test keeps the subtraction from wrapping. A pointer just past the
                // image's last byte still passes, as an end marker may have that value.
                if (v < base || v - base > im.image_size) return false;
            }
        }
        at += block.SizeOfBlock;
    }
    return true;
}

// Every imported DLL and name can be read, and every address slot lies in the image.
bool imports_sound(const image& im)
{
    const IMAGE_DATA_DIRECTORY* d = im.directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
    if (!d) return true;
    for (uint32_t i = 0; i < max_imports; ++i) {
        const uint8_t* p = im.bytes((uint64_t)d->VirtualAddress + i * sizeof(IMAGE_IMPORT_DESCRIPTOR),
                                    sizeof(IMAGE_IMPORT_DESCRIPTOR));
        if (!p) return false;
        IMAGE_IMPORT_DESCRIPTOR desc;
        memcpy(&desc, p, sizeof desc);
        // An entry with neither name nor address table ends the list. If none comes within
        // max_imports entries, the table is refused.
        if (!desc.Name && !desc.FirstThunk) return true;
        if (!im.text(desc.Name)) return false;
        // Without OriginalFirstThunk the names stand in FirstThunk, the table the loader later
        // overwrites with addresses.
        uint32_t names = desc.OriginalFirstThunk ? desc.OriginalFirstThunk : desc.FirstThunk;
        for (uint32_t t = 0;; ++t) {
            if (t >= max_thunks) return false;
            const uint8_t* thunk = im.bytes((uint64_t)names + 8ull * t, 8);
            // Both tables run in step with 8 bytes per import, and the slot of the terminating
            // zero is checked as well.
            if (!thunk || im.section_of((uint64_t)desc.FirstThunk + 8ull * t, 8) < 0) return false;
            uint64_t v;
            memcpy(&v, thunk, 8);
            if (!v) break;
            if (v & IMAGE_ORDINAL_FLAG64) continue;
            // An import by name points to a 2-byte hint with the text right behind it, hence v +
            // 2.
            if (v > 0xFFFFFFFFull || !im.text(v + 2)) return false;
        }
    }
    return false;
}

// The thread-storage directory's addresses (already absolute in the file)
// point into the image, and so does every callback.
bool tls_sound(const image& im)
{
    const IMAGE_DATA_DIRECTORY* d = im.directory(IMAGE_DIRECTORY_ENTRY_TLS);
    if (!d) return true;
    const uint8_t* p = im.bytes(d->VirtualAddress, sizeof(IMAGE_TLS_DIRECTORY64));
    if (!p) return false;
    IMAGE_TLS_DIRECTORY64 tls;
    memcpy(&tls, p, sizeof tls);
    uint64_t base = im.nt->OptionalHeader.ImageBase;
    // The lower bound comes first, so va - base cannot wrap; after this test it can be used as an
    // RVA.
    auto inside = [&](uint64_t va) { return va >= base && va - base < im.image_size; };
    // The loader writes the thread-storage index itself.
    if (!inside(tls.AddressOfIndex) || !im.has(tls.AddressOfIndex - base, 4, IMAGE_SCN_MEM_WRITE)) return false;
    // The end may equal the end of the image. It is not below the start, so subtracting base from
    // it cannot wrap either.
    if (!inside(tls.StartAddressOfRawData) ||
        tls.EndAddressOfRawData < tls.StartAddressOfRawData || tls.EndAddressOfRawData - base > im.image_size)
        return false;
    if (!tls.AddressOfCallBacks) return true;
    if (!inside(tls.AddressOfCallBacks)) return false;
    // The list of callbacks ends with a zero entry, which has to come within 1024 entries.
    for (uint32_t i = 0; i < 1024; ++i) {
        const uint8_t* c = im.bytes(tls.AddressOfCallBacks - base + 8ull * i, 8);
        if (!c) return false;
        uint64_t fn;
        memcpy(&fn, c, 8);
        if (!fn) return true;
        if (!inside(fn) || !im.executable(fn - base)) return false;
    }
    return false;
}

// Whether the export table names export_name, for code inside the image.
bool exports_name(const image& im, const char* export_name)
{
    const IMAGE_DATA_DIRECTORY* d = im.directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
    if (!d) return false;
    const uint8_t* p = im.bytes(d->VirtualAddress, sizeof(IMAGE_EXPORT_DIRECTORY));
    if (!p) return false;
    IMAGE_EXPORT_DIRECTORY exports;
    memcpy(&exports, p, sizeof exports);
    uint32_t names = exports.NumberOfNames, functions = exports.NumberOfFunctions;
    if (!names || names > 65536 || functions > 65536) return false;
    const uint8_t* name_rvas = im.bytes(exports.AddressOfNames, names * 4ull);
    const uint8_t* ordinals = im.bytes(exports.AddressOfNameOrdinals, names * 2ull);
    const uint8_t* addresses = im.bytes(exports.AddressOfFunctions, functions * 4ull);
    if (!name_rvas || !ordinals || !addresses) return false;
    for (uint32_t i = 0; i < names; ++i) {
        uint32_t rva;
        memcpy(&rva, name_rvas + 4ull * i, 4);
        const char* name = im.text(rva);
        // A name that cannot be read is passed over, so it does not hide the wanted one behind it.
        if (!name || strcmp(name, export_name) != 0) continue;
        uint16_t ordinal;
        memcpy(&ordinal, ordinals + 2ull * i, 2);
        // The value is an index into the address table and does not include the directory's
        // ordinal base.
        if (ordinal >= functions) return false;
        uint32_t code;
        memcpy(&code, addresses + 4ull * ordinal, 4);
        // The first matching name decides. One that leads to data and not to code ends as
        // pe_file_no_export.
        return im.executable(code);
    }
    return false;
}

}  // namespace

pe_file_status pe_file_check(const wchar_t* path, const char* export_name)
{
    mapped_file m;
    // Sharing only reads makes the open fail while another handle can write to the file, and keeps
    // new writers out during the check.
    m.file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (m.file == INVALID_HANDLE_VALUE) return pe_file_unreadable;
    LARGE_INTEGER size = {};
    if (!GetFileSizeEx(m.file, &size)) return pe_file_unreadable;
    m.size = (uint64_t)size.QuadPart;
    // This also catches an empty file, which CreateFileMappingW would refuse, so it is reported as
    // malformed and not as unreadable.
    if (m.size < sizeof(IMAGE_DOS_HEADER)) return pe_file_malformed;
    m.mapping = CreateFileMappingW(m.file, NULL, PAGE_READONLY, 0, 0, NULL);
    if (!m.mapping) return pe_file_unreadable;
    m.view = (const uint8_t*)MapViewOfFile(m.mapping, FILE_MAP_READ, 0, 0, 0);
    if (!m.view) return pe_file_unreadable;

    const IMAGE_DOS_HEADER* dos = (const IMAGE_DOS_HEADER*)m.view;
    // e_lfanew is signed; the lower bound also rules out negative values before the cast to 64
    // bits.
    if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew < (LONG)sizeof(IMAGE_DOS_HEADER) || dos->e_lfanew % 4)
        return pe_file_malformed;
    uint64_t nt_at = (uint64_t)dos->e_lfanew;
    if (nt_at + sizeof(IMAGE_NT_HEADERS64) > m.size) return pe_file_malformed;
    const IMAGE_NT_HEADERS64* nt = (const IMAGE_NT_HEADERS64*)(m.view + nt_at);
    if (nt->Signature != IMAGE_NT_SIGNATURE) return pe_file_malformed;
    // Tested before the optional header's size, which differs in 32-bit images, so that such a
    // file is reported as the wrong kind and not as malformed.
    if (nt->FileHeader.Machine != IMAGE_FILE_MACHINE_AMD64 ||
        nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
        !(nt->FileHeader.Characteristics & IMAGE_FILE_DLL) ||
        !(nt->FileHeader.Characteristics & IMAGE_FILE_EXECUTABLE_IMAGE))
        return pe_file_wrong_kind;
    if (nt->FileHeader.SizeOfOptionalHeader != sizeof(IMAGE_OPTIONAL_HEADER64)) return pe_file_malformed;
    // The signature and file header take 24 bytes and the optional header 240, so with e_lfanew
    // 128 the section table starts at 392.
    uint64_t sections_at = nt_at + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + sizeof(IMAGE_OPTIONAL_HEADER64);
    uint32_t count = nt->FileHeader.NumberOfSections;
    if (!count || count > max_sections || sections_at + (uint64_t)count * sizeof(IMAGE_SECTION_HEADER) > m.size)
        return pe_file_malformed;
    image im = {m.view, m.size, nt, (const IMAGE_SECTION_HEADER*)(m.view + sections_at), count,
                nt->OptionalHeader.SizeOfImage, nt->OptionalHeader.SectionAlignment};
    // A body cut short loses the end of its last sections; a section table or
    // a directory that the loader would follow out of the image or the file
    // is refused before the loader sees it.
    if (!headers_sound(im) || !relocations_sound(im) || !imports_sound(im) || !tls_sound(im))
        return pe_file_malformed;
    if (!export_name) return pe_file_ok;
    return exports_name(im, export_name) ? pe_file_ok : pe_file_no_export;
}

const char* pe_file_status_text(pe_file_status status)
{
    switch (status) {
    case pe_file_ok: return "complete";
    case pe_file_unreadable: return "file cannot be read";
    case pe_file_malformed: return "not a complete PE file";
    case pe_file_wrong_kind: return "not a 64-bit DLL";
    case pe_file_no_export: return "entry export missing";
    }
    return "unknown";
}
