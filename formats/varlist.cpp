/*
 * Converts variant values to and from a tagged binary form, and keeps TVarList, a sorted
 * name-to-value map whose storage is shared between copies. TMyWriter writes the format header
 * once, then one tag byte per value followed by its payload. TMyReader checks that header before
 * the first value and peeks at the tag to choose a payload reader; the typed reads check the tag
 * before they consume anything. A list holds one reference-counted block of values whose names sit
 * in a separately counted TNames; every change goes through OwnValues or OwnNames, which copy
 * shared parts first, under the list's recursive mutex. Saving writes the names as one CR LF text
 * and then the values in name order, and record streams wrap each list in a length-prefixed body.
 */
#include "formats/varlist.h"

#include <cmath>
#include <cstring>
#include <memory>

#include "core/cp1252.h"

namespace kv {

// ---------------------------------------------------------------------------
// 80-bit extended precision

void DoubleToExtended(double v, uint8_t out[10]) {
  // The bits are copied out with memcpy so that the sign, the 11-bit exponent and the 52-bit
  // fraction can be taken apart as an integer.
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  // The sign moves from bit 63 of the double to bit 15 of the 16-bit sign-and-exponent word.
  const uint16_t sign = static_cast<uint16_t>((bits >> 63) << 15);
  const int exp11 = static_cast<int>((bits >> 52) & 0x7FF);
  const uint64_t frac = bits & ((uint64_t{1} << 52) - 1);
  uint64_t mant = 0;
  int exp15 = 0;
  // Infinity and NaN keep the all-ones exponent; extended precision has an explicit integer bit,
  // so infinity is bit 63 alone, while NaN also sets bit 62 and carries the fraction shifted up by
  // 11.
  if (exp11 == 0x7FF) {
    exp15 = 0x7FFF;
    mant = frac == 0 ? uint64_t{1} << 63 : (uint64_t{3} << 62) | (frac << 11);
  } else if (exp11 != 0) {
    // Rebias from 1023 to 16383 and make the hidden 1 explicit at bit 63; for 1.0, exp11 1023
    // gives exp15 16383 and mant 0x8000000000000000.
    exp15 = exp11 - 1023 + 16383;
    mant = (uint64_t{1} << 63) | (frac << 11);
  } else if (frac != 0) {
    // Subnormal double: normalise into the wider exponent range.
    int shift = 0;
    mant = frac;
    while (!(mant & (uint64_t{1} << 63))) {
      mant <<= 1;
      ++shift;
    }
    // A subnormal is frac·2^-1074 = mant·2^(-1074-shift), and the extended value is
    // mant·2^(exp15-16383-63), hence this sum; frac 1 needs shift 63, which gives exp15 15309. A
    // zero double skips all branches and keeps only its sign.
    exp15 = 16383 - 1074 + 63 - shift;
  }
  // The mantissa goes into bytes 0 to 7, low byte first, and the sign with the exponent into bytes
  // 8 and 9.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(mant >> (8 * i));
  const uint16_t se = static_cast<uint16_t>(sign | exp15);
  out[8] = static_cast<uint8_t>(se);
  out[9] = static_cast<uint8_t>(se >> 8);
}

double ExtendedToDouble(const uint8_t in[10]) {
  uint64_t mant = 0;
  for (int i = 0; i < 8; ++i) mant |= static_cast<uint64_t>(in[i]) << (8 * i);
  const uint16_t se = static_cast<uint16_t>(in[8] | (in[9] << 8));
  const bool negative = se & 0x8000;
  const int exp15 = se & 0x7FFF;
  double v;
  if (exp15 == 0x7FFF) {
    // Shifting left drops the explicit integer bit, so any fraction bit left over marks a NaN; the
    // sign is still applied below.
    v = (mant << 1) == 0 ? INFINITY : NAN;
  } else if (mant == 0) {
    // A zero mantissa gives zero whatever the exponent; -0.0 comes back through the sign.
    v = 0.0;
  } else {
    // This is the relation DoubleToExtended uses, mant·2^(exp15-16383-63); the cast rounds mant to
    // 53 bits, and exponents beyond double range overflow to infinity or underflow toward zero.
    v = std::ldexp(static_cast<double>(mant), exp15 - 16383 - 63);
  }
  return negative ? -v : v;
}

// ---------------------------------------------------------------------------
// Writer

void TMyWriter::EnsureHeader() {
  if (header_written_) return;
  // The flag is set before writing, so each writer emits the header once, right before its first
  // value.
  header_written_ = true;
  stream_.WriteLString(kVarListHeader);
}

void TMyWriter::WriteInteger(int32_t v) {
  EnsureHeader();
  // Picks the narrowest tag that holds the value: 100 becomes tagInt8 plus one byte, 300 becomes
  // tagInt16 plus 0x2C 0x01, and 70000 becomes tagInt32.
  if (v >= -128 && v <= 127) {
    WriteTag(tagInt8);
    const int8_t b = static_cast<int8_t>(v);
    stream_.Write(&b, 1);
  } else if (v >= -32768 && v <= 32767) {
    WriteTag(tagInt16);
    // Going through int16 and then uint16 keeps the two's-complement bits, so -2 is written as
    // 0xFE 0xFF.
    const uint16_t w = static_cast<uint16_t>(static_cast<int16_t>(v));
    const uint8_t b[2] = {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8)};
    stream_.Write(b, 2);
  } else {
    WriteTag(tagInt32);
    stream_.WriteInt32(v);
  }
}

void TMyWriter::WriteString(std::string_view s) {
  EnsureHeader();
  // Under 256 bytes a one-byte length is enough. Longer text goes as tagLString, whose prefix the
  // reader decodes as a 32-bit little-endian length.
  if (s.size() < 256) {
    WriteTag(tagString);
    const uint8_t len = static_cast<uint8_t>(s.size());
    stream_.Write(&len, 1);
    stream_.Write(s.data(), s.size());
  } else {
    WriteTag(tagLString);
    stream_.WriteLString(s);
  }
}

void TMyWriter::WriteValue(const TVariant& v) {
  EnsureHeader();
  switch (v.Type()) {
    case vtEmpty: WriteTag(tagNil); return;
    case vtNull: WriteTag(tagNull); return;
    case vtSmallint:
    case vtInteger:
    // All three integer kinds use WriteInteger, and ReadValue returns Smallint for both Int8 and
    // Int16, so a vtInteger holding 5 reads back as a Smallint.
    case vtByte: WriteInteger(static_cast<int32_t>(v.RawInt())); return;
    case vtDouble: {
      WriteTag(tagExtended);
      uint8_t ext[10];
      // Every double fits extended precision exactly, so a finite value reads back unchanged.
      DoubleToExtended(v.RawFloat(), ext);
      stream_.Write(ext, 10);
      return;
    }
    case vtSingle: {
      WriteTag(tagSingle);
      // Written as the float's in-memory bytes; the reader reads them back the same way.
      const float f = static_cast<float>(v.RawFloat());
      stream_.Write(&f, 4);
      return;
    }
    case vtCurrency: {
      WriteTag(tagCurrency);
      // The 64-bit integer that ReadCurrency treats as the amount times 10000.
      const int64_t c = v.RawInt();
      stream_.Write(&c, 8);
      return;
    }
    case vtDate: {
      WriteTag(tagDate);
      const double d = v.RawFloat();
      stream_.Write(&d, 8);
      return;
    }
    // A boolean has no payload: the tag alone is the value.
    case vtBoolean: WriteTag(v.RawInt() ? tagTrue : tagFalse); return;
    case vtString: WriteString(v.RawString()); return;
    case vtOleStr: {
      WriteTag(tagWString);
      const auto& w = v.RawWide();
      // The count is in UTF-16 code units, not bytes; each unit follows as two bytes, low byte
      // first.
      stream_.WriteInt32(static_cast<int32_t>(w.size()));
      for (char16_t c : w) {
        const uint8_t b[2] = {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)};
        stream_.Write(b, 2);
      }
      return;
    }
    case vtByteArray: {
      WriteTag(tagBinary);
      const auto& bytes = v.RawBytes();
      // An empty array reads back as null, because of the check in ReadValue.
      stream_.WriteInt32(static_cast<int32_t>(bytes.size()));
      stream_.Write(bytes.data(), bytes.size());
      return;
    }
    case vtError:
      // An error value has no text form. Writing nothing would shift every
      // later value onto the wrong name, so it is stored as null.
      WriteTag(tagNull);
      return;
    default:
      // Other widths (64-bit, unsigned) travel as their text.
      WriteString(v.AsString());
      return;
  }
}

// ---------------------------------------------------------------------------
// Reader

void TMyReader::EnsureHeader() {
  if (header_checked_) return;
  // Set before the check, so the header is examined once per reader, ahead of the first value.
  header_checked_ = true;
  const std::string expected = kVarListHeader;
  uint8_t lenbuf[4] = {0, 0, 0, 0};
  const size_t got = stream_.Read(lenbuf, 4);
  // The length prefix is assembled as 32-bit little-endian; a short read or a length other than
  // the header's size means the stream is not this format.
  const int32_t len = static_cast<int32_t>(lenbuf[0] | lenbuf[1] << 8 | lenbuf[2] << 16 |
                                           static_cast<uint32_t>(lenbuf[3]) << 24);
  if (got != 4 || len != static_cast<int32_t>(expected.size())) throw EVarListError(kErrVarListVersion);
  std::string text(expected.size(), '\0');
  if (stream_.Read(text.data(), text.size()) != text.size() || text != expected)
    throw EVarListError(kErrVarListVersion);
}

int TMyReader::PeekTag() {
  uint8_t tag;
  if (stream_.Read(&tag, 1) != 1) return -1;
  // Stepping back one byte leaves the tag for ReadTag or for the typed checks.
  stream_.Seek(stream_.Position() - 1);
  return tag;
}

uint8_t TMyReader::ReadTag() {
  uint8_t tag;
  if (stream_.Read(&tag, 1) != 1) throw EVarListError(kErrVarListCorrupted);
  return tag;
}

void TMyReader::ReadPayload(void* out, size_t n) {
  // Zero-filling makes a truncated payload read as zeros; a short read raises nothing here.
  std::memset(out, 0, n);
  stream_.Read(out, n);
}

int64_t TMyReader::ReadIntegerPayload(uint8_t tag) {
  switch (tag) {
    case tagInt8: {
      int8_t b;
      ReadPayload(&b, 1);
      return b;
    }
    case tagInt16: {
      uint8_t b[2];
      ReadPayload(b, 2);
      // The two bytes are joined low byte first and sign-extended through int16, so 0xFE 0xFF
      // gives -2.
      return static_cast<int16_t>(b[0] | b[1] << 8);
    }
    // Reached for tagInt32; every caller passes only integer tags. Byte 3 is widened to uint32
    // before shifting into bit 31.
    default: {
      uint8_t b[4];
      ReadPayload(b, 4);
      return static_cast<int32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
    }
  }
}

std::string TMyReader::ReadBytes(int64_t announced) {
  // Negative values come from 32-bit lengths with the top bit set.
  if (announced < 0) throw EVarListError(kErrVarListCorrupted);
  // A payload shorter than announced gives what is there; the announced
  // length is never allocated blindly.
  const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(announced), stream_.Remaining());
  // An announced 1000 with 10 bytes left gives a 10-byte string and leaves the stream at its end.
  std::string s(static_cast<size_t>(n), '\0');
  stream_.Read(s.data(), s.size());
  return s;
}

TVariant TMyReader::ReadValue() {
  EnsureHeader();
  const int peek = PeekTag();
  if (peek < 0) throw EVarListError(kErrVarListCorrupted);
  // Only known tags are consumed. The writer stores error values as tagNull, so TVariant::Error
  // here comes only from a tag that is not listed.
  switch (peek) {
    case tagNull:
    case tagInt8:
    case tagInt16:
    case tagInt32:
    case tagExtended:
    case tagString:
    case tagFalse:
    case tagTrue:
    case tagBinary:
    case tagLString:
    case tagNil:
    case tagSingle:
    case tagCurrency:
    case tagDate:
    case tagWString: break;
    default:
      // Unknown tag: an error value, and the tag stays where it is.
      return TVariant::Error();
  }
  const uint8_t tag = ReadTag();
  switch (tag) {
    case tagNull: return TVariant::Null();
    case tagNil: return TVariant();
    case tagInt8:
    // Both narrow widths become Smallint; their range always fits int16.
    case tagInt16: return TVariant::Smallint(static_cast<int16_t>(ReadIntegerPayload(tag)));
    case tagInt32: return TVariant(static_cast<int32_t>(ReadIntegerPayload(tag)));
    case tagExtended: {
      uint8_t ext[10];
      ReadPayload(ext, 10);
      return TVariant(ExtendedToDouble(ext));
    }
    case tagString: {
      uint8_t len = 0;
      ReadPayload(&len, 1);
      // The length byte allows 0 to 255; ReadBytes still limits it to what remains.
      return TVariant(ReadBytes(len));
    }
    case tagLString: {
      uint8_t b[4];
      ReadPayload(b, 4);
      return TVariant(
          ReadBytes(static_cast<int32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24)));
    }
    case tagFalse: return TVariant(false);
    case tagTrue: return TVariant(true);
    case tagBinary: {
      uint8_t b[4];
      ReadPayload(b, 4);
      const std::string bytes =
          ReadBytes(static_cast<int32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24));
      // An empty payload gives null, not an empty byte array.
      if (bytes.empty()) return TVariant::Null();
      return TVariant::Bytes(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
    case tagSingle: {
      float f;
      // Single, currency and date payloads are read as raw in-memory bytes, matching the writer.
      ReadPayload(&f, 4);
      return TVariant::Single(f);
    }
    case tagCurrency: {
      int64_t c;
      ReadPayload(&c, 8);
      return TVariant::Currency(c);
    }
    case tagDate: {
      double d;
      ReadPayload(&d, 8);
      return TVariant::Date(d);
    }
    // The first switch lets only tagWString reach this branch.
    default: {  // tagWString
      uint8_t b[4];
      ReadPayload(b, 4);
      const int32_t chars =
          static_cast<int32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
      if (chars < 0) throw EVarListError(kErrVarListCorrupted);
      // Doubling in 64 bits keeps large counts from overflowing; an odd last byte from a short
      // payload is dropped by the halving below.
      const std::string bytes = ReadBytes(static_cast<int64_t>(chars) * 2);
      std::u16string w(bytes.size() / 2, u'\0');
      for (size_t i = 0; i < w.size(); ++i)
        w[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                     static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
      return TVariant::Wide(std::move(w));
    }
  }
}

int32_t TMyReader::ReadInteger() {
  EnsureHeader();
  const int tag = PeekTag();
  // At the end of the stream PeekTag gives -1, which fails this check, so the error is
  // kErrVariantType rather than kErrVarListCorrupted.
  if (tag != tagInt8 && tag != tagInt16 && tag != tagInt32) throw EVarListError(kErrVariantType);
  return static_cast<int32_t>(ReadIntegerPayload(ReadTag()));
}

double TMyReader::ReadFloat() {
  EnsureHeader();
  const int tag = PeekTag();
  // Integers widen to double: tagInt16 holding 300 gives 300.0.
  if (tag == tagInt8 || tag == tagInt16 || tag == tagInt32)
    return static_cast<double>(ReadIntegerPayload(ReadTag()));
  if (tag != tagExtended && tag != tagSingle && tag != tagDate) throw EVarListError(kErrVariantType);
  // Extended, single and date values all pass here, and ReadValue consumes the tag and the
  // payload.
  return ReadValue().RawFloat();
}

float TMyReader::ReadSingle() { return static_cast<float>(ReadFloat()); }

int64_t TMyReader::ReadCurrency() {
  EnsureHeader();
  const int tag = PeekTag();
  // An integer counts as a whole amount and is scaled in 64 bits: 3 gives 30000.
  if (tag == tagInt8 || tag == tagInt16 || tag == tagInt32) return ReadIntegerPayload(ReadTag()) * 10000;
  if (tag != tagCurrency) throw EVarListError(kErrVariantType);
  return ReadValue().RawInt();
}

double TMyReader::ReadDate() {
  EnsureHeader();
  if (PeekTag() != tagDate) throw EVarListError(kErrVariantType);
  return ReadValue().RawFloat();
}

bool TMyReader::ReadBoolean() {
  EnsureHeader();
  const int tag = PeekTag();
  if (tag != tagTrue && tag != tagFalse) throw EVarListError(kErrVariantType);
  // The tag itself is the value, so consuming it finishes the read.
  return ReadTag() == tagTrue;
}

std::string TMyReader::ReadString() {
  EnsureHeader();
  const int tag = PeekTag();
  if (tag != tagString && tag != tagLString) throw EVarListError(kErrVariantType);
  return ReadValue().RawString();
}

std::u16string TMyReader::ReadWideString() {
  EnsureHeader();
  if (PeekTag() != tagWString) throw EVarListError(kErrVariantType);
  return ReadValue().RawWide();
}

// ---------------------------------------------------------------------------
// TVarList

TVarList::TVarList(const TVarList& other) {
  // ShareFrom takes the other list's lock and then this one's. The flag is copied afterwards, and
  // loading_ stays false.
  ShareFrom(other);
  std::lock_guard lock(other.mutex_);
  raise_when_missing_ = other.raise_when_missing_;
}

TVarList& TVarList::operator=(const TVarList& other) {
  // Assign shares the variables only; the target keeps its own raise_when_missing_ setting.
  if (this != &other) Assign(&other);
  return *this;
}

TVarList::TBlock::TBlock() : names(new TNames) {}

TVarList::TBlock::TBlock(const TBlock& other) : names(other.names) {
  // A record copied for a change mostly gains a name or two next: room for
  // them saves moving every value again.
  values.reserve(other.values.size() + other.values.size() / 8 + 4);
  // The names pointer is shared while the values are copied into the reserved room.
  values = other.values;
  // A relaxed increment is enough, since the source block already holds a reference that keeps the
  // names alive.
  names->refs.fetch_add(1, std::memory_order_relaxed);
}

TVarList::TBlock::~TBlock() {
  // The last owner deletes; acq_rel orders every earlier use before the delete.
  if (names->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete names;
}

void TVarList::TNames::Insert(size_t i, std::string_view name, uint32_t value) {
  // Offsets and sizes are stored as uint32, so the whole text has to fit in that range.
  if (text.size() + name.size() > UINT32_MAX) throw std::length_error("variable names too long");
  const TPlace place{static_cast<uint32_t>(text.size()), static_cast<uint32_t>(name.size()), value};
  places.insert(places.begin() + static_cast<std::ptrdiff_t>(i), place);
  // If the append throws, the new place is removed again, so places never point past the text.
  try {
    text.append(name);
  } catch (...) {
    places.erase(places.begin() + static_cast<std::ptrdiff_t>(i));
    throw;
  }
}

uint32_t TVarList::TNames::Erase(size_t i) {
  // Values close up by moving the last one into the gap: with values [a,b,c], erasing a's name
  // moves c to position 0, and the place that held value 2 now holds 0.
  const uint32_t gone = places[i].value;
  // The removed name's bytes stay in the text; unused counts them for the compaction in OwnNames.
  unused += places[i].size;
  places.erase(places.begin() + static_cast<std::ptrdiff_t>(i));
  const auto last = static_cast<uint32_t>(places.size());
  if (gone != last) {
    for (TPlace& place : places) {
      if (place.value == last) {
        place.value = gone;
        break;
      }
    }
  }
  if (places.empty()) {
    text.clear();
    unused = 0;
  }
  return gone;
}

void TVarList::TNames::CopyFrom(const TNames& other) {
  const size_t count = other.places.size();
  places.reserve(count + count / 8 + 4);
  // With no dead bytes, the text and the places are copied whole, with headroom for new names.
  if (other.unused == 0) {
    text.reserve(other.text.size() + other.text.size() / 8 + 64);
    text = other.text;
    places = other.places;
    return;
  }
  text.reserve(other.text.size() - other.unused + 64);
  // Otherwise the text is rebuilt packed; each place keeps its value index, so the values never
  // move.
  for (size_t i = 0; i < other.places.size(); ++i) {
    const std::string_view name = other.At(i);
    places.push_back(
        {static_cast<uint32_t>(text.size()), static_cast<uint32_t>(name.size()), other.places[i].value});
    text.append(name);
  }
}

const TVarList::TNames& TVarList::Names() const {
  static const TNames kEmpty;
  // An empty list has no block, and the static empty objects let reads go ahead without
  // allocating.
  return block_ ? *block_->names : kEmpty;
}

const std::vector<TVariant>& TVarList::Values() const {
  static const std::vector<TVariant> kEmpty;
  return block_ ? block_->values : kEmpty;
}

std::vector<TVariant>& TVarList::OwnValues() {
  if (!block_) {
    block_ = new TBlock;
  } else if (block_->refs.load(std::memory_order_acquire) != 1) {
    // Shared: the acquire pairs with the release of a copy that was dropped,
    // so its last reads are done before this list writes alone.
    auto copy = std::make_unique<TBlock>(*block_);
    Release();
    block_ = copy.release();
  }
  return block_->values;
}

TVarList::TNames& TVarList::OwnNames() {
  // Once the values are owned, this block's count is 1 and its names pointer can be swapped in
  // place.
  OwnValues();
  TNames*& names = block_->names;
  if (names->refs.load(std::memory_order_acquire) != 1) {
    // Other blocks read these names: this block takes a copy of its own.
    auto copy = std::make_unique<TNames>();
    copy->CopyFrom(*names);
    // Drops this block's reference; if the other holders left meanwhile, the old names are deleted
    // here.
    if (names->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete names;
    names = copy.release();
  } else if (names->unused > 4096 && names->unused > names->text.size() / 2) {
    // Mostly removed names: the text is written anew without them.
    auto copy = std::make_unique<TNames>();
    copy->CopyFrom(*names);
    delete names;
    names = copy.release();
  }
  return *names;
}

void TVarList::Insert(size_t i, std::string_view name, const TVariant& value) {
  TNames& names = OwnNames();
  std::vector<TVariant>& values = block_->values;
  // The value goes first so that its index is known; if the names fail, it is popped, so the two
  // sizes always stay equal.
  values.push_back(value);
  try {
    names.Insert(i, name, static_cast<uint32_t>(values.size() - 1));
  } catch (...) {
    values.pop_back();
    throw;
  }
}

void TVarList::Erase(size_t i) {
  TNames& names = OwnNames();
  std::vector<TVariant>& values = block_->values;
  const uint32_t gone = names.Erase(i);
  // Mirrors TNames::Erase, which has already pointed the last value's name at the gap.
  if (gone != values.size() - 1) values[gone] = std::move(values.back());
  values.pop_back();
}

void TVarList::ShareFrom(const TVarList& other) {
  // The other list's variables are taken under its own lock first, so that
  // two lists assigned to each other from two threads can never wait on
  // one another.
  TBlock* shared;
  {
    std::lock_guard source_lock(other.mutex_);
    shared = other.block_;
    if (shared) shared->refs.fetch_add(1, std::memory_order_relaxed);
  }
  // Release runs under this list's lock only, after the other lock has been let go.
  std::lock_guard lock(mutex_);
  Release();
  block_ = shared;
}

void TVarList::Release() {
  if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block_;
  block_ = nullptr;
}

TVarList::TSpot TVarList::Locate(std::string_view name) const {
  bool found;
  const size_t i = Find(name, found);
  // When the name is not found, the value field is 0 and unused; position gives the insertion
  // point.
  return {found, found ? Names().places[i].value : 0, i};
}

size_t TVarList::Find(std::string_view name, bool& found) const {
  const TNames& names = Names();
  const size_t count = names.Count();
  // Lists are mostly filled in name order (loading, building records):
  // a name after the last one needs no search.
  if (count != 0 && AnsiCompareText(names.At(count - 1), name) < 0) {
    found = false;
    return count;
  }
  size_t lo = 0, hi = count;
  while (lo < hi) {
    // Binary search over the sorted places; when the name is missing, lo is the insertion point.
    // For [a,c] and "b", mid 1 sets hi to 1, then mid 0 sets lo to 1.
    const size_t mid = (lo + hi) / 2;
    const int c = AnsiCompareText(names.At(mid), name);
    if (c == 0) {
      found = true;
      return mid;
    }
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  found = false;
  return lo;
}

void TVarList::SetValue(std::string_view name, const TVariant& value) {
  std::lock_guard lock(mutex_);
  // The recursive mutex lets LoadFromStream call this method while it already holds the lock.
  const TSpot spot = Locate(name);
  if (spot.found)
    OwnValues()[spot.value] = value;
  else
    Insert(spot.position, name, value);
}

TVariant TVarList::GetValue(std::string_view name) const {
  std::lock_guard lock(mutex_);
  const TSpot spot = Locate(name);
  if (spot.found) return Values()[spot.value];
  if (raise_when_missing_) throw EVarListError("Variable " + std::string(name) + " nicht gefunden");
  return TVariant::Null();
}

bool TVarList::TryGetValue(std::string_view name, TVariant& out) const {
  std::lock_guard lock(mutex_);
  const TSpot spot = Locate(name);
  if (spot.found) out = Values()[spot.value];
  return spot.found;
}

bool TVarList::Exists(std::string_view name) const { return IndexOf(name) >= 0; }

int TVarList::IndexOf(std::string_view name) const {
  std::lock_guard lock(mutex_);
  bool found;
  const size_t i = Find(name, found);
  return found ? static_cast<int>(i) : -1;
}

int TVarList::Count() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(Values().size());
}

std::string TVarList::NameByIndex(int i) const {
  std::lock_guard lock(mutex_);
  const TNames& names = Names();
  if (i < 0 || i >= static_cast<int>(names.Count())) return "";
  return std::string(names.At(static_cast<size_t>(i)));
}

TVariant TVarList::ValueByIndex(int i) const {
  std::lock_guard lock(mutex_);
  if (i < 0 || i >= static_cast<int>(Values().size()))
    throw EVarListError(
        "Listenindex \xFC"
        "berschreitet das Maximum (" +
        std::to_string(i) + ")");
  return ValueAt(static_cast<size_t>(i));
}

void TVarList::Delete(int i) {
  std::lock_guard lock(mutex_);
  if (i < 0 || i >= static_cast<int>(Values().size()))
    throw EVarListError(
        "Listenindex \xFC"
        "berschreitet das Maximum (" +
        std::to_string(i) + ")");
  Erase(static_cast<size_t>(i));
}

void TVarList::Remove(std::string_view name) {
  std::lock_guard lock(mutex_);
  bool found;
  const size_t i = Find(name, found);
  if (!found) return;
  Erase(i);
}

void TVarList::Clear() {
  std::lock_guard lock(mutex_);
  // Drops this list's reference only; copies that share the block keep their variables.
  Release();
}

void TVarList::Assign(const TVarList* other) {
  if (other == this) return;
  if (!other) {
    Clear();
    return;
  }
  // A null source empties the list.
  ShareFrom(*other);
}

void TVarList::ForEach(const std::function<void(std::string_view, const TVariant&)>& fn) const {
  std::lock_guard lock(mutex_);
  const TNames& names = Names();
  // fn runs under the lock, so other threads wait until the visit ends.
  for (size_t i = 0; i < names.Count(); ++i) fn(names.At(i), ValueAt(i));
}

void TVarList::SaveToStream(TStream& stream) const {
  std::lock_guard lock(mutex_);
  std::string text;
  const TNames& names = Names();
  for (size_t i = 0; i < names.Count(); ++i) {
    text += names.At(i);
    // Every name ends in CR LF, the last one included; the values follow in the same name order.
    text += "\r\n";
  }
  stream.WriteLString(text);
  // An empty list writes only the empty name text and no header, which LoadFromStream reads as n
  // == 0.
  if (names.Count() == 0) return;
  TMyWriter writer(stream);
  for (size_t i = 0; i < names.Count(); ++i) writer.WriteValue(ValueAt(i));
}

namespace {

// Splits at CR LF, CR or LF; a last line without a line end counts too.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\r' || text[i] == '\n') {
      // The line is taken without its terminator.
      lines.emplace_back(text, start, i - start);
      // CR LF counts as one line end.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  // "a\r\n\r\nb" gives "a", "", "b"; a final CR LF adds no empty line, and empty text gives none.
  if (start < text.size()) lines.emplace_back(text, start);
  return lines;
}

}  // namespace

void TVarList::LoadFromStream(TStream& stream) {
  std::lock_guard lock(mutex_);
  // The recursive mutex lets the same thread come back in while loading, so this flag stops a
  // nested load; Reset clears it on every exit, a throw included.
  if (loading_) return;
  loading_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{loading_};
  // Old variables go first, so a load that throws leaves the list empty or partly filled.
  Release();
  if (stream.Size() == 0) return;
  if (stream.Remaining() < 4) throw EVarListError(kErrVarListCorrupted);
  const int32_t n = stream.ReadInt32();
  if (n == 0) return;
  // The names' length has to fit what remains of the stream.
  if (n < 0 || static_cast<uint64_t>(n) > stream.Remaining()) throw EVarListError(kErrVarListCorrupted);
  std::string names(static_cast<size_t>(n), '\0');
  stream.ReadBuffer(names.data(), names.size());
  TMyReader reader(stream);
  // Each line takes the next value. Since SetValue sorts on insertion and replaces duplicates, a
  // repeated name keeps its later value.
  for (const std::string& name : SplitLines(names)) {
    // Running out of values before names is treated as corruption.
    if (stream.Position() >= stream.Size()) throw EVarListError(kErrVarListCorrupted);
    SetValue(name, reader.ReadValue());
  }
}

// ---------------------------------------------------------------------------
// Record streams

void WriteVarListRecord(TStream& stream, const TVarList& list) {
  TMemoryStream body;
  list.SaveToStream(body);
  // The body is buffered in memory so that its length can be written ahead of it.
  stream.WriteInt32(static_cast<int32_t>(body.Size()));
  stream.Write(body.Bytes().data(), body.Bytes().size());
}

void ReadVarListRecord(TStream& stream, TVarList& list, const std::string& load_error) {
  if (stream.Remaining() < 4) throw EVarListError(load_error);
  const int32_t len = stream.ReadInt32();
  if (len < 0 || static_cast<uint64_t>(len) > stream.Remaining()) throw EVarListError(load_error);
  std::vector<uint8_t> bytes(static_cast<size_t>(len));
  stream.ReadBuffer(bytes.data(), bytes.size());
  // The list reads only from its own bounded body, so its reader cannot run into the next record.
  TMemoryStream body(std::move(bytes));
  list.LoadFromStream(body);
}

void WriteRecordList(TStream& stream, const std::vector<const TVarList*>& lists) {
  stream.WriteInt32(static_cast<int32_t>(lists.size()));
  for (const TVarList* l : lists) WriteVarListRecord(stream, *l);
}

std::vector<TVarList> ReadRecordList(TStream& stream, const std::string& load_error) {
  if (stream.Remaining() < 4) throw EVarListError(load_error);
  const int32_t count = stream.ReadInt32();
  if (count < 0) throw EVarListError(load_error);
  std::vector<TVarList> out;
  for (int32_t i = 0; i < count; ++i) {
    // Each announced record must have at least one byte left before it is read.
    if (stream.AtEnd()) throw EVarListError(load_error);
    out.emplace_back();
    ReadVarListRecord(stream, out.back(), load_error);
  }
  return out;
}

}  // namespace kv
