// The tables of every rendezvous message. Field entries are made from member pointers,
// so the kind and the storage of each field follow from its declaration.
#include "libs/qmz_common/src/rendezvous/descriptor.h"

#include <optional>
#include <string>
#include <type_traits>
#include <variant>

namespace qmz_common::rendezvous {

namespace {

// Declared without a body because it is only named inside decltype: overload deduction splits a
// member pointer into its class and its type. For &NatProbeRequest::serial it yields the class
// that declares serial.
template <class C, class T>
C class_of(T C::*);
// The counterpart of class_of: yields the declared type of the member, with its optional, vector
// or variant still around it.
template <class C, class T>
T type_of(T C::*);

// Only the specialisation has element, so code must test value in an if constexpr before naming
// element, as field() does.
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {
  using element = T;
};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
  using element = T;
};

// Maps a C++ type to its Kind by exact match, with no conversions: a std::uint16_t or an enum
// member is refused at compile time. Wrappers must be taken off first, since an optional or a
// plain vector of numbers is not a field type by itself.
template <class T>
constexpr Kind kind_of() {
  if constexpr (std::is_same_v<T, std::int32_t>) return Kind::Int32;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return Kind::Uint32;
  else if constexpr (std::is_same_v<T, std::int64_t>) return Kind::Int64;
  else if constexpr (std::is_same_v<T, bool>) return Kind::Bool;
  else if constexpr (std::is_same_v<T, std::string>) return Kind::String;
  else if constexpr (std::is_same_v<T, Blob>) return Kind::Bytes;
  else {
    // Depends on T, so it fires only when this branch is instantiated for a type that is neither
    // listed above nor derived from MessageBase.
    static_assert(std::is_base_of_v<MessageBase, T>, "not a field type of the protocol");
    return Kind::Message;
  }
}

// A value handed out through a descriptor: a message as its MessageBase.
template <class T>
void* as_void(T* p) {
  // A void* forgets its type, so it may only be cast back to the type it was made from. Converting
  // to MessageBase* first lets a reader cast back without knowing T, even where the base does not
  // lie at the start of T.
  if constexpr (std::is_base_of_v<MessageBase, T>) return static_cast<MessageBase*>(p);
  else return p;
}

// M is a template argument, so each member gets its own function with one common signature, whose
// address fits in a FieldDesc. The result points to the member as declared, that is, to the whole
// optional, vector or variant, which is what the accessors below expect as their void*.
template <auto M>
void* member_at(MessageBase& m) {
  using C = decltype(class_of(M));
  // The cast is unchecked: m must really be a C, so a field entry may only be used with a message
  // of the class its table describes.
  return &(static_cast<C&>(m).*M);
}

template <class V, std::size_t I>
void* choice_get(void* v) {
  auto* p = std::get_if<I>(static_cast<V*>(v));
  return p ? as_void(p) : nullptr;
}
template <class V, std::size_t I>
void* choice_set(void* v) {
  return as_void(&static_cast<V*>(v)->template emplace<I>());
}

// Builds the entry of a member outside a oneof. Label and kind come from the declared type:
// std::string gives Singular and String, std::optional<std::string> gives Optional and String,
// std::vector<std::string> gives Repeated and String. The nested table is not derived from the
// type and has to be passed for a message field.
template <auto M>
constexpr FieldDesc field(std::uint32_t number, std::string_view name,
                          const MessageDesc* message = nullptr) {
  using T = decltype(type_of(M));
  // Kind and label are starting values; each branch below sets the kind. The three null accessors
  // and the two zeros belong to oneofs, and the zero alternative is what check_table sees for a
  // plain field.
  FieldDesc f{number, Kind::Int32, Label::Singular, name, message, &member_at<M>,
              nullptr, nullptr, nullptr, 0, 0};
  // Blob is excluded by name, so that a byte string counts as one value of kind Bytes and not as a
  // repeated field, should Blob itself be a std::vector.
  if constexpr (is_vector<T>::value && !std::is_same_v<T, Blob>) {
    f.label = Label::Repeated;
    f.kind = kind_of<typename is_vector<T>::element>();
    // Compares enumerator values, so it depends on the order of Kind: the number and bool kinds
    // must stay before String, and the kinds allowed in a repeated field from String onward.
    static_assert(kind_of<typename is_vector<T>::element>() >= Kind::String,
                  "repeated fields of the protocol hold texts, byte strings or messages");
  } else if constexpr (is_optional<T>::value) {
    f.label = Label::Optional;
    f.kind = kind_of<typename is_optional<T>::element>();
  } else {
    f.kind = kind_of<T>();
  }
  return f;
}

// Gives the index of the held alternative, to be compared with the alternative stored in a
// FieldDesc. The tables number their choices from 1, so index 0 matches no field and stands for a
// oneof that is not set.
template <class V>
std::size_t choice_which(const void* v) {
  return static_cast<const V*>(v)->index();
}

template <auto M, std::size_t I>
constexpr FieldDesc choice(std::uint32_t number, std::string_view name,
                           const MessageDesc* message = nullptr) {
  using V = decltype(type_of(M));
  // All entries of one oneof share the same member_at and differ in the get and set functions. The
  // last value leaves out index 0, so a variant of three types counts 2 alternatives.
  return {number, kind_of<std::variant_alternative_t<I, V>>(), Label::Choice, name, message,
          &member_at<M>, &choice_get<V, I>, &choice_set<V, I>, &choice_which<V>, I,
          std::variant_size_v<V> - 1};
}

// Returns null for an empty optional. T must derive from MessageBase, because the pointer is
// converted to the base on return.
template <class T>
MessageBase* optional_get(void* o) {
  auto& opt = *static_cast<std::optional<T>*>(o);
  return opt ? &*opt : nullptr;
}
// Replaces any old value with a fresh one, so the result is not null and earlier contents are
// lost; use optional_get to keep them.
template <class T>
MessageBase* optional_reset(void* o) {
  return &static_cast<std::optional<T>*>(o)->emplace();
}
// The vector functions take the address of the std::vector<T> itself, typed as void* so that one
// signature fits every message class.
template <class T>
std::size_t vector_size(const void* v) {
  return static_cast<const std::vector<T>*>(v)->size();
}
// No bounds check: i must be below vector_size. The pointer holds only until the vector
// reallocates.
template <class T>
MessageBase* vector_at(void* v, std::size_t i) {
  return &(*static_cast<std::vector<T>*>(v))[i];
}
// Adds a default-constructed element and returns it for filling in. Growth may move the elements,
// so pointers from earlier calls must not be kept across an append unless enough room was
// reserved.
template <class T>
MessageBase* vector_append(void* v) {
  return &static_cast<std::vector<T>*>(v)->emplace_back();
}
// Changes the capacity and not the size: after reserving 10 in an empty vector, vector_size is
// still 0, and the next 10 appends do not reallocate.
template <class T>
void vector_reserve(void* v, std::size_t n) {
  static_cast<std::vector<T>*>(v)->reserve(n);
}

// Not a constant expression (so the table does not compile) when the numbers do not
// ascend or a oneof's alternatives do not stand together in order.
constexpr void check_table(std::span<const FieldDesc> fields) {
  // Starts at 1 because each entry is compared with the one before it; an empty table or one with
  // a single entry passes.
  for (std::size_t i = 1; i < fields.size(); ++i) {
    // Equal numbers are refused too, while gaps are allowed: 9 after 7 passes, a second 7 does
    // not.
    if (fields[i].number <= fields[i - 1].number) throw "field numbers must ascend";
    // Alternative 1 may open a oneof anywhere; each later one must directly follow its
    // predecessor. With alternatives 1 and 2 side by side, 1 + 1 equals 2 and the table passes. A
    // plain field between them has alternative 0, and 0 + 1 is not 2, so compilation stops.
    if (fields[i].label == Label::Choice && fields[i].alternative > 1 &&
        fields[i - 1].alternative + 1 != fields[i].alternative)
      throw "oneof alternatives must stand together";
  }
}

// Ties a field table to its message class. The array is taken by reference, so its length is
// deduced and a new row needs no count changed. T must be the class whose members the table names.
template <class T, std::size_t N>
constexpr MessageDesc describe(std::string_view name, const FieldDesc (&fields)[N]) {
  // Runs while the compiler evaluates the constexpr descriptor, so a misordered table costs
  // nothing at run time and cannot get into a build.
  check_table(fields);
  // The optional and vector functions are not for the fields of T but for a field elsewhere that
  // holds a T: code that meets a nested message gets them from that field's message pointer,
  // without knowing T.
  return {name, fields, &optional_get<T>, &optional_reset<T>,
          &vector_size<T>, &vector_at<T>, &vector_append<T>, &vector_reserve<T>, sizeof(T)};
}

}  // namespace

// A constexpr object at namespace scope has internal linkage by default; declaring it extern first
// gives the definition below external linkage. The declarations also let a table take the address
// of a descriptor that is defined further down, although at present each nested one is defined
// before its use.
extern const MessageDesc kWrappedNumberDesc;
extern const MessageDesc kWrappedTextDesc;
extern const MessageDesc kHttpHeaderPairDesc;
extern const MessageDesc kServerListUpdateDesc;
extern const MessageDesc kTextNumberMessageDesc;
extern const MessageDesc kFlagMessageDesc;
extern const MessageDesc kTwelveFieldMessageDesc;
extern const MessageDesc kTenFieldMessageDesc;
extern const MessageDesc kEightFieldMessageDesc;
extern const MessageDesc kTwelveFieldChoiceMessageDesc;
extern const MessageDesc kFiveFieldWrappedMessageDesc;
extern const MessageDesc kSixFieldMessageDesc;
extern const MessageDesc kFiveFieldMessageDesc;
extern const MessageDesc kNumberPairMessageDesc;
extern const MessageDesc kTextMessageDesc;
extern const MessageDesc kElevenFieldMessageDesc;
extern const MessageDesc kElevenFieldChoiceMessageDesc;
extern const MessageDesc kNatProbeRequestDesc;
extern const MessageDesc kNatProbeResponseDesc;
extern const MessageDesc kSevenTextMessageDesc;
extern const MessageDesc kTextListMessageDesc;
extern const MessageDesc kBlobMessageDesc;
extern const MessageDesc kKeyExchangeMessageDesc;
extern const MessageDesc kHttpProxyRequestDesc;
extern const MessageDesc kHttpProxyResponseDesc;
extern const MessageDesc kFourFieldMessageDesc;

// Messages follow one pattern: a constexpr array of entries in ascending number order, then a
// descriptor made from it. The array has static storage, so its address stays valid for the whole
// run.
constexpr FieldDesc kWrappedNumberFields[] = {
    field<&WrappedNumber::value>(1, "value"),
};
constexpr MessageDesc kWrappedNumberDesc = describe<WrappedNumber>("WrappedNumber", kWrappedNumberFields);

constexpr FieldDesc kWrappedTextFields[] = {
    field<&WrappedText::value>(1, "value"),
};
constexpr MessageDesc kWrappedTextDesc = describe<WrappedText>("WrappedText", kWrappedTextFields);

constexpr FieldDesc kHttpHeaderPairFields[] = {
    field<&HttpHeaderPair::name>(1, "name"),
    field<&HttpHeaderPair::value>(2, "value"),
};
// Shared by two messages: the headers field of HttpProxyRequest and that of HttpProxyResponse both
// point here, so a new row affects both.
constexpr MessageDesc kHttpHeaderPairDesc = describe<HttpHeaderPair>("HttpHeaderPair", kHttpHeaderPairFields);

constexpr FieldDesc kServerListUpdateFields[] = {
    field<&ServerListUpdate::serial>(1, "serial"),
    field<&ServerListUpdate::servers>(2, "servers"),
};
// Used in two places: as a member of the envelope (number 14) and nested in NatProbeResponse
// (number 2).
constexpr MessageDesc kServerListUpdateDesc = describe<ServerListUpdate>("ServerListUpdate", kServerListUpdateFields);

constexpr FieldDesc kTextNumberMessageFields[] = {
    field<&TextNumberMessage::text_1>(1, "text_1"),
    field<&TextNumberMessage::number_2>(2, "number_2"),
};
constexpr MessageDesc kTextNumberMessageDesc = describe<TextNumberMessage>("TextNumberMessage", kTextNumberMessageFields);

// The only field has number 2. Numbers need not start at 1 and do not follow from the position in
// the array.
constexpr FieldDesc kFlagMessageFields[] = {
    field<&FlagMessage::flag_2>(2, "flag_2"),
};
constexpr MessageDesc kFlagMessageDesc = describe<FlagMessage>("FlagMessage", kFlagMessageFields);

// The digits at the end of the names repeat the field number. The compiler does not compare them,
// so keep member, number and text in step when editing a row.
constexpr FieldDesc kTwelveFieldMessageFields[] = {
    field<&TwelveFieldMessage::text_1>(1, "text_1"),
    field<&TwelveFieldMessage::number_2>(2, "number_2"),
    field<&TwelveFieldMessage::text_3>(3, "text_3"),
    field<&TwelveFieldMessage::number_4>(4, "number_4"),
    field<&TwelveFieldMessage::text_5>(5, "text_5"),
    field<&TwelveFieldMessage::text_6>(6, "text_6"),
    field<&TwelveFieldMessage::number_7>(7, "number_7"),
    field<&TwelveFieldMessage::flag_8>(8, "flag_8"),
    field<&TwelveFieldMessage::number_9>(9, "number_9"),
    field<&TwelveFieldMessage::blob_10>(10, "blob_10"),
    field<&TwelveFieldMessage::text_11>(11, "text_11"),
    field<&TwelveFieldMessage::text_12>(12, "text_12"),
};
constexpr MessageDesc kTwelveFieldMessageDesc = describe<TwelveFieldMessage>("TwelveFieldMessage", kTwelveFieldMessageFields);

// Rows 8 and 9 hold messages and therefore pass the table of the nested type; for the other rows
// the message pointer stays null.
constexpr FieldDesc kTenFieldMessageFields[] = {
    field<&TenFieldMessage::blob_1>(1, "blob_1"),
    field<&TenFieldMessage::text_2>(2, "text_2"),
    field<&TenFieldMessage::number_3>(3, "number_3"),
    field<&TenFieldMessage::number_4>(4, "number_4"),
    field<&TenFieldMessage::flag_5>(5, "flag_5"),
    field<&TenFieldMessage::number_6>(6, "number_6"),
    field<&TenFieldMessage::blob_7>(7, "blob_7"),
    field<&TenFieldMessage::wrapped_number_8>(8, "wrapped_number_8", &kWrappedNumberDesc),
    field<&TenFieldMessage::wrapped_text_9>(9, "wrapped_text_9", &kWrappedTextDesc),
    field<&TenFieldMessage::text_10>(10, "text_10"),
};
constexpr MessageDesc kTenFieldMessageDesc = describe<TenFieldMessage>("TenFieldMessage", kTenFieldMessageFields);

constexpr FieldDesc kEightFieldMessageFields[] = {
    field<&EightFieldMessage::blob_1>(1, "blob_1"),
    field<&EightFieldMessage::text_2>(2, "text_2"),
    field<&EightFieldMessage::text_3>(3, "text_3"),
    field<&EightFieldMessage::number_4>(4, "number_4"),
    field<&EightFieldMessage::text_5>(5, "text_5"),
    field<&EightFieldMessage::number_6>(6, "number_6"),
    field<&EightFieldMessage::blob_7>(7, "blob_7"),
    field<&EightFieldMessage::text_8>(8, "text_8"),
};
constexpr MessageDesc kEightFieldMessageDesc = describe<EightFieldMessage>("EightFieldMessage", kEightFieldMessageFields);

// Numbers 5 and 6 are two alternatives of the one variant member choice, so at most one of them is
// present: setting flag_6 through choice_set discards number_5. The texts name the alternatives,
// since the C++ member has a single name for both.
constexpr FieldDesc kTwelveFieldChoiceMessageFields[] = {
    field<&TwelveFieldChoiceMessage::blob_1>(1, "blob_1"),
    field<&TwelveFieldChoiceMessage::blob_2>(2, "blob_2"),
    field<&TwelveFieldChoiceMessage::number_3>(3, "number_3"),
    field<&TwelveFieldChoiceMessage::text_4>(4, "text_4"),
    choice<&TwelveFieldChoiceMessage::choice, 1>(5, "number_5"),
    choice<&TwelveFieldChoiceMessage::choice, 2>(6, "flag_6"),
    field<&TwelveFieldChoiceMessage::text_7>(7, "text_7"),
    field<&TwelveFieldChoiceMessage::number_8>(8, "number_8"),
    field<&TwelveFieldChoiceMessage::flag_9>(9, "flag_9"),
    field<&TwelveFieldChoiceMessage::number_10>(10, "number_10"),
    field<&TwelveFieldChoiceMessage::blob_11>(11, "blob_11"),
    field<&TwelveFieldChoiceMessage::text_12>(12, "text_12"),
};
constexpr MessageDesc kTwelveFieldChoiceMessageDesc = describe<TwelveFieldChoiceMessage>("TwelveFieldChoiceMessage", kTwelveFieldChoiceMessageFields);

// The same two wrapper tables as in TenFieldMessage, here under numbers 4 and 5.
constexpr FieldDesc kFiveFieldWrappedMessageFields[] = {
    field<&FiveFieldWrappedMessage::blob_1>(1, "blob_1"),
    field<&FiveFieldWrappedMessage::text_2>(2, "text_2"),
    field<&FiveFieldWrappedMessage::blob_3>(3, "blob_3"),
    field<&FiveFieldWrappedMessage::wrapped_number_4>(4, "wrapped_number_4", &kWrappedNumberDesc),
    field<&FiveFieldWrappedMessage::wrapped_text_5>(5, "wrapped_text_5", &kWrappedTextDesc),
};
constexpr MessageDesc kFiveFieldWrappedMessageDesc = describe<FiveFieldWrappedMessage>("FiveFieldWrappedMessage", kFiveFieldWrappedMessageFields);

constexpr FieldDesc kSixFieldMessageFields[] = {
    field<&SixFieldMessage::blob_1>(1, "blob_1"),
    field<&SixFieldMessage::blob_2>(2, "blob_2"),
    field<&SixFieldMessage::text_3>(3, "text_3"),
    field<&SixFieldMessage::text_4>(4, "text_4"),
    field<&SixFieldMessage::text_5>(5, "text_5"),
    field<&SixFieldMessage::blob_6>(6, "blob_6"),
};
constexpr MessageDesc kSixFieldMessageDesc = describe<SixFieldMessage>("SixFieldMessage", kSixFieldMessageFields);

constexpr FieldDesc kFiveFieldMessageFields[] = {
    field<&FiveFieldMessage::text_1>(1, "text_1"),
    field<&FiveFieldMessage::blob_2>(2, "blob_2"),
    field<&FiveFieldMessage::blob_3>(3, "blob_3"),
    field<&FiveFieldMessage::text_4>(4, "text_4"),
    field<&FiveFieldMessage::flag_5>(5, "flag_5"),
};
constexpr MessageDesc kFiveFieldMessageDesc = describe<FiveFieldMessage>("FiveFieldMessage", kFiveFieldMessageFields);

constexpr FieldDesc kNumberPairMessageFields[] = {
    field<&NumberPairMessage::number_1>(1, "number_1"),
    field<&NumberPairMessage::number_2>(2, "number_2"),
};
constexpr MessageDesc kNumberPairMessageDesc = describe<NumberPairMessage>("NumberPairMessage", kNumberPairMessageFields);

constexpr FieldDesc kTextMessageFields[] = {
    field<&TextMessage::text_1>(1, "text_1"),
};
// One descriptor serves two envelope entries, numbers 17 and 26. They stay distinct because the
// variant is accessed by index (12 and 21) and not by type.
constexpr MessageDesc kTextMessageDesc = describe<TextMessage>("TextMessage", kTextMessageFields);

constexpr FieldDesc kElevenFieldMessageFields[] = {
    field<&ElevenFieldMessage::text_1>(1, "text_1"),
    field<&ElevenFieldMessage::text_2>(2, "text_2"),
    field<&ElevenFieldMessage::blob_3>(3, "blob_3"),
    field<&ElevenFieldMessage::text_4>(4, "text_4"),
    field<&ElevenFieldMessage::flag_5>(5, "flag_5"),
    field<&ElevenFieldMessage::text_6>(6, "text_6"),
    field<&ElevenFieldMessage::number_7>(7, "number_7"),
    field<&ElevenFieldMessage::text_8>(8, "text_8"),
    field<&ElevenFieldMessage::wrapped_number_9>(9, "wrapped_number_9", &kWrappedNumberDesc),
    field<&ElevenFieldMessage::wrapped_text_10>(10, "wrapped_text_10", &kWrappedTextDesc),
    field<&ElevenFieldMessage::text_11>(11, "text_11"),
};
constexpr MessageDesc kElevenFieldMessageDesc = describe<ElevenFieldMessage>("ElevenFieldMessage", kElevenFieldMessageFields);

// Number 8 is not used, which check_table accepts because 9 is still greater than 7. Alternatives
// are counted anew in each message, so text_4 and blob_5 are 1 and 2 here as well.
constexpr FieldDesc kElevenFieldChoiceMessageFields[] = {
    field<&ElevenFieldChoiceMessage::blob_1>(1, "blob_1"),
    field<&ElevenFieldChoiceMessage::text_2>(2, "text_2"),
    field<&ElevenFieldChoiceMessage::text_3>(3, "text_3"),
    choice<&ElevenFieldChoiceMessage::choice, 1>(4, "text_4"),
    choice<&ElevenFieldChoiceMessage::choice, 2>(5, "blob_5"),
    field<&ElevenFieldChoiceMessage::text_6>(6, "text_6"),
    field<&ElevenFieldChoiceMessage::text_7>(7, "text_7"),
    field<&ElevenFieldChoiceMessage::number_9>(9, "number_9"),
    field<&ElevenFieldChoiceMessage::blob_10>(10, "blob_10"),
    field<&ElevenFieldChoiceMessage::number_11>(11, "number_11"),
    field<&ElevenFieldChoiceMessage::text_12>(12, "text_12"),
};
constexpr MessageDesc kElevenFieldChoiceMessageDesc = describe<ElevenFieldChoiceMessage>("ElevenFieldChoiceMessage", kElevenFieldChoiceMessageFields);

constexpr FieldDesc kNatProbeRequestFields[] = {
    field<&NatProbeRequest::serial>(1, "serial"),
};
constexpr MessageDesc kNatProbeRequestDesc = describe<NatProbeRequest>("NatProbeRequest", kNatProbeRequestFields);

// server_list reuses the table of ServerListUpdate, so a probe response carries the same structure
// that the envelope can also hold directly.
constexpr FieldDesc kNatProbeResponseFields[] = {
    field<&NatProbeResponse::port>(1, "port"),
    field<&NatProbeResponse::server_list>(2, "server_list", &kServerListUpdateDesc),
};
constexpr MessageDesc kNatProbeResponseDesc = describe<NatProbeResponse>("NatProbeResponse", kNatProbeResponseFields);

constexpr FieldDesc kSevenTextMessageFields[] = {
    field<&SevenTextMessage::text_1>(1, "text_1"),
    field<&SevenTextMessage::text_2>(2, "text_2"),
    field<&SevenTextMessage::text_3>(3, "text_3"),
    field<&SevenTextMessage::text_4>(4, "text_4"),
    field<&SevenTextMessage::text_5>(5, "text_5"),
    field<&SevenTextMessage::text_6>(6, "text_6"),
    field<&SevenTextMessage::text_7>(7, "text_7"),
};
constexpr MessageDesc kSevenTextMessageDesc = describe<SevenTextMessage>("SevenTextMessage", kSevenTextMessageFields);

// The row for texts_2 looks like any other: whether a field is repeated is decided by the member's
// declaration, not by anything written in the table.
constexpr FieldDesc kTextListMessageFields[] = {
    field<&TextListMessage::text_1>(1, "text_1"),
    field<&TextListMessage::texts_2>(2, "texts_2"),
};
constexpr MessageDesc kTextListMessageDesc = describe<TextListMessage>("TextListMessage", kTextListMessageFields);

constexpr FieldDesc kBlobMessageFields[] = {
    field<&BlobMessage::blob_1>(1, "blob_1"),
};
constexpr MessageDesc kBlobMessageDesc = describe<BlobMessage>("BlobMessage", kBlobMessageFields);

// No row names a nested table, signed_params included: to this table its content is a plain value
// and not a message to descend into.
constexpr FieldDesc kKeyExchangeMessageFields[] = {
    field<&KeyExchangeMessage::keys>(1, "keys"),
    field<&KeyExchangeMessage::version>(2, "version"),
    field<&KeyExchangeMessage::signed_params>(3, "signed_params"),
};
constexpr MessageDesc kKeyExchangeMessageDesc = describe<KeyExchangeMessage>("KeyExchangeMessage", kKeyExchangeMessageFields);

constexpr FieldDesc kHttpProxyRequestFields[] = {
    field<&HttpProxyRequest::method>(1, "method"),
    field<&HttpProxyRequest::url>(2, "url"),
    field<&HttpProxyRequest::headers>(3, "headers", &kHttpHeaderPairDesc),
    field<&HttpProxyRequest::body>(4, "body"),
};
constexpr MessageDesc kHttpProxyRequestDesc = describe<HttpProxyRequest>("HttpProxyRequest", kHttpProxyRequestFields);

// The numbers differ from those of the request: headers is 2 here and 3 there, body is 3 here and
// 4 there, so rows cannot be copied between the two tables.
constexpr FieldDesc kHttpProxyResponseFields[] = {
    field<&HttpProxyResponse::status>(1, "status"),
    field<&HttpProxyResponse::headers>(2, "headers", &kHttpHeaderPairDesc),
    field<&HttpProxyResponse::body>(3, "body"),
    field<&HttpProxyResponse::error>(4, "error"),
};
constexpr MessageDesc kHttpProxyResponseDesc = describe<HttpProxyResponse>("HttpProxyResponse", kHttpProxyResponseFields);

constexpr FieldDesc kFourFieldMessageFields[] = {
    field<&FourFieldMessage::text_1>(1, "text_1"),
    field<&FourFieldMessage::blob_2>(2, "blob_2"),
    field<&FourFieldMessage::text_3>(3, "text_3"),
    field<&FourFieldMessage::text_4>(4, "text_4"),
};
constexpr MessageDesc kFourFieldMessageDesc = describe<FourFieldMessage>("FourFieldMessage", kFourFieldMessageFields);

// Neither nested in another table nor a member of the envelope, so a change to these rows leaves
// the other tables as they are.
constexpr FieldDesc kSignedKeyExchangeParamsFields[] = {
    field<&SignedKeyExchangeParams::key>(1, "key"),
    field<&SignedKeyExchangeParams::version>(2, "version"),
};
constexpr MessageDesc kSignedKeyExchangeParamsDesc = describe<SignedKeyExchangeParams>("SignedKeyExchangeParams", kSignedKeyExchangeParamsFields);

// Every row is an alternative of the single variant member, so an envelope carries at most one
// message. Here the number is the alternative plus 5: 1 has number 6, 24 has number 29. Inserting
// a type in the middle of the variant shifts all later indices, and each row's index must still
// select the class that its descriptor describes; appending at the end of both leaves the existing
// rows untouched.
constexpr FieldDesc kRendezvousEnvelopeFields[] = {
    choice<&RendezvousEnvelope::member, 1>(6, "text_number_message", &kTextNumberMessageDesc),
    choice<&RendezvousEnvelope::member, 2>(7, "flag_message", &kFlagMessageDesc),
    choice<&RendezvousEnvelope::member, 3>(8, "twelve_field_message", &kTwelveFieldMessageDesc),
    choice<&RendezvousEnvelope::member, 4>(9, "ten_field_message", &kTenFieldMessageDesc),
    choice<&RendezvousEnvelope::member, 5>(10, "eight_field_message", &kEightFieldMessageDesc),
    choice<&RendezvousEnvelope::member, 6>(11, "twelve_field_choice_message", &kTwelveFieldChoiceMessageDesc),
    choice<&RendezvousEnvelope::member, 7>(12, "five_field_wrapped_message", &kFiveFieldWrappedMessageDesc),
    choice<&RendezvousEnvelope::member, 8>(13, "six_field_message", &kSixFieldMessageDesc),
    choice<&RendezvousEnvelope::member, 9>(14, "server_list_update", &kServerListUpdateDesc),
    choice<&RendezvousEnvelope::member, 10>(15, "five_field_message", &kFiveFieldMessageDesc),
    choice<&RendezvousEnvelope::member, 11>(16, "number_pair_message", &kNumberPairMessageDesc),
    choice<&RendezvousEnvelope::member, 12>(17, "text_message_17", &kTextMessageDesc),
    choice<&RendezvousEnvelope::member, 13>(18, "eleven_field_message", &kElevenFieldMessageDesc),
    choice<&RendezvousEnvelope::member, 14>(19, "eleven_field_choice_message", &kElevenFieldChoiceMessageDesc),
    choice<&RendezvousEnvelope::member, 15>(20, "nat_probe_request", &kNatProbeRequestDesc),
    choice<&RendezvousEnvelope::member, 16>(21, "nat_probe_response", &kNatProbeResponseDesc),
    choice<&RendezvousEnvelope::member, 17>(22, "seven_text_message", &kSevenTextMessageDesc),
    choice<&RendezvousEnvelope::member, 18>(23, "text_list_message", &kTextListMessageDesc),
    choice<&RendezvousEnvelope::member, 19>(24, "blob_message", &kBlobMessageDesc),
    choice<&RendezvousEnvelope::member, 20>(25, "key_exchange_message", &kKeyExchangeMessageDesc),
    choice<&RendezvousEnvelope::member, 21>(26, "text_message_26", &kTextMessageDesc),
    choice<&RendezvousEnvelope::member, 22>(27, "http_proxy_request", &kHttpProxyRequestDesc),
    choice<&RendezvousEnvelope::member, 23>(28, "http_proxy_response", &kHttpProxyResponseDesc),
    choice<&RendezvousEnvelope::member, 24>(29, "four_field_message", &kFourFieldMessageDesc),
};
// Stands last because it points, directly or through nested fields, to nearly all the descriptors
// above.
constexpr MessageDesc kRendezvousEnvelopeDesc = describe<RendezvousEnvelope>("RendezvousEnvelope", kRendezvousEnvelopeFields);
}  // namespace qmz_common::rendezvous
