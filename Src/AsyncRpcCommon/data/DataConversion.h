#pragma once
// A property map or a text as a data object and back, and a data object's
// content as a file. A message crosses a process boundary this way: its
// "str_map" XML, gzip-compressed, with the data property "compressed" = "gz".
#include <cstdint>

#include "AsyncRpcCommon/data/DataCreator.h"
#include "AsyncRpcCommon/data/DataExchange.h"
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "core/base/types.h"

namespace ywAsyncRpcCommon {

// The root element of a property map's XML form.
constexpr const utf_char* kPropertyMapXmlRoot = "str_map";

// A new data object from the creator holding the map's "str_map" XML
// (nothing for an empty map), packed when compress is set. An XML text
// longer than maxTextBytes throws w32_exception 27 before any object is
// made.
IDataExchange_ptr_t PropertyMapToData(IDataCreator& creator, const CPropertyMap& map, bool inMemory,
                                      const utf_string& name, const CPropertyMap& properties,
                                      bool compress, std::uint64_t maxTextBytes = UINT64_MAX);
IDataExchange_ptr_t PropertyMapToData(const CPropertyMap& map, bool inMemory,
                                      const utf_string& name, const CPropertyMap& properties,
                                      bool compress, std::uint64_t maxTextBytes = UINT64_MAX);
// The same for a text that is already made.
IDataExchange_ptr_t TextToData(IDataCreator& creator, const utf_string& text, bool inMemory,
                               const utf_string& name, const CPropertyMap& properties,
                               bool compress);
// Writes the text at position 0, gzip-packed with "compressed" = "gz" when
// compress is set. An empty text writes nothing and gives false.
bool WriteDataText(const IDataExchange_ptr_t& data, const utf_string& text, bool compress);

// The map from the data object's "str_map" XML; an empty object clears the
// map. False, map unchanged, for no object or a document that cannot be read.
bool DataToPropertyMap(const IDataExchange_ptr_t& data, CPropertyMap& map);
// The whole content as text, unpacked when "compressed" is "gz" in any
// letter case; false for no object. An object longer than the memory bound,
// or one that unpacks to more than the unpacking bound, throws
// w32_exception 27 (Limits.h).
bool ReadDataText(const IDataExchange_ptr_t& data, utf_string& text);
// The content as a file, unpacked into a new file (fileName, or a temporary
// one) when packed, at most the file unpacking bound (Limits.h); a failed
// unpacking leaves no file behind and a file already at fileName as it was.
// A fileName that leads to the packed file itself throws w32_exception 22.
IFileHolder_ptr_t GetDataAsFile(const IDataExchange_ptr_t& data, const utf_string& fileName);

}  // namespace ywAsyncRpcCommon
