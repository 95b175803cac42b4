/*
 * Keeps two tables of Vietnamese starter texts as compile-time constants and hands them out as
 * read-only spans, with no allocation, copying or parsing here. The braces are ordinary characters
 * at this stage. Within them "|" separates alternatives and "/" does not, so {anh/chị|mình} offers
 * two choices, "anh/chị" or "mình", while {name}, {weekday} and {date} are placeholders. Array
 * sizes are written by hand: one row too many fails to compile, but one too few compiles and
 * leaves a last entry with empty strings, so change the number together with the rows.
 */
#include "store/default_data.h"

#include <array>

namespace torvane::default_data {

namespace {

// clang-format off
constexpr std::array<TemplateDefault, 10> kTemplates = {{
    {"01 Chào hỏi làm quen",
     "{Chào|Xin chào|Hi} {name}, em là nhân viên tư vấn của shop. Rất vui được kết nối với {anh/chị|mình}. Khi cần hỗ trợ gì {anh/chị|mình} cứ nhắn em nhé!"},
    {"02 Khuyến mãi",
     "{Chào|Hi} {name}! Hôm nay {weekday} ({date}) shop {đang có|vừa mở} chương trình {giảm giá|ưu đãi} đặc biệt, {giảm tới|ưu đãi đến} 30% cho nhiều sản phẩm. {Anh/chị|Mình} ghé xem trước khi hết hàng nhé!"},
    {"03 Hàng mới về",
     "{Chào|Hi} {name}, shop {vừa về|mới nhập} lô hàng mới, mẫu mã {đẹp|xịn} lắm ạ. Em gửi {anh/chị|mình} xem {vài mẫu|một số mẫu} nhé, thích mẫu nào {anh/chị|mình} nhắn em giữ hàng."},
    {"04 Cảm ơn sau mua hàng",
     "Shop {cảm ơn|xin cảm ơn} {name} đã {ủng hộ|mua hàng} ạ. Nếu có bất kỳ vấn đề gì về sản phẩm, {anh/chị|mình} nhắn em ngay để được hỗ trợ. Chúc {anh/chị|mình} {một ngày vui|nhiều niềm vui}!"},
    {"05 Nhắc đơn hàng / thanh toán",
     "{Chào|Hi} {name}, em nhắc nhẹ đơn hàng của {anh/chị|mình} {vẫn đang chờ xác nhận|chưa được thanh toán} ạ. {Anh/chị|Mình} xác nhận giúp em để shop {giao sớm|xử lý sớm} nhé. Cảm ơn {anh/chị|mình}!"},
    {"06 Chăm sóc lại khách cũ",
     "{Chào|Hi} {name}, lâu rồi không thấy {anh/chị|mình} ghé shop. {Dạo này|Thời gian này} shop có nhiều {mẫu mới|ưu đãi mới}, {anh/chị|mình} có nhu cầu gì cứ nhắn em tư vấn nhé!"},
    {"07 Chúc mừng sinh nhật",
     "{Chúc mừng sinh nhật|Happy birthday} {name}! 🎂 Shop chúc {anh/chị|mình} {tuổi mới|một tuổi mới} thật nhiều {sức khoẻ|niềm vui} và thành công. Shop tặng {anh/chị|mình} mã ưu đãi sinh nhật, {anh/chị|mình} ghé dùng nhé!"},
    {"08 Chúc mừng ngày lễ",
     "{Chào|Hi} {name}, nhân dịp {ngày lễ|dịp đặc biệt} này, shop {chúc|kính chúc} {anh/chị|mình} và gia đình {nhiều sức khoẻ|an khang} và {hạnh phúc|thịnh vượng}. Cảm ơn {anh/chị|mình} đã luôn đồng hành cùng shop!"},
    {"09 Mời tham gia sự kiện",
     "{Chào|Hi} {name}, shop trân trọng mời {anh/chị|mình} tham dự {sự kiện|buổi ra mắt} sắp tới của shop. {Anh/chị|Mình} quan tâm thì nhắn em để giữ chỗ nhé, số lượng {có hạn|giới hạn} ạ!"},
    {"10 Thông báo nhóm",
     "{Chào|Xin chào} cả nhà {name} 👋 Hôm nay {weekday} {date}, admin {gửi|cập nhật} thông tin mới tới mọi người: … Ai có thắc mắc {cứ|xin} nhắn trong nhóm nhé. Cảm ơn mọi người!"},
}};
// Fields follow the struct's order: keywords, match mode, scope, reply, cooldown in seconds, so
// 1800 is half an hour and 3600 an hour. A row's keywords are one string with commas between
// phrases, so a phrase cannot itself contain a comma. The greeting row alone uses "starts": its
// short "hi" also sits inside "nhiêu", a word of the price row, and would overlap with price
// questions under a plain substring test. Square brackets, as in [điền địa chỉ], are literal text
// for the shop to fill in, not placeholders.
constexpr std::array<AutoReplyDefault, 9> kAutoReplies = {{
    {"chào, xin chào, hello, hi, alo", "starts", "friend",
     "{Chào|Xin chào} {name}! Em là trợ lý của shop, {anh/chị|mình} cần hỗ trợ gì cứ nhắn, em sẽ trả lời {sớm nhất|ngay khi có thể} ạ.",
     1800},
    {"giá, bao nhiêu tiền, nhiêu tiền, báo giá, bảng giá", "contains", "friend",
     "Dạ {anh/chị|mình} cho em xin tên sản phẩm hoặc gửi ảnh mẫu, em {báo giá|gửi bảng giá} ngay ạ. Hiện shop đang có ưu đãi cho đơn đầu tiên.",
     1800},
    {"ship, phí ship, giao hàng, vận chuyển, bao lâu nhận", "contains", "friend",
     "Dạ shop giao toàn quốc, nội thành nhận trong ngày, tỉnh xa 2–3 ngày. Phí ship {tính theo|theo} khu vực, đơn từ 500k được miễn phí. {Anh/chị|Mình} cho em xin địa chỉ để em báo phí chính xác nhé!",
     1800},
    {"địa chỉ, ở đâu, cửa hàng ở, shop ở, chỗ nào", "contains", "friend",
     "Dạ địa chỉ shop: [điền địa chỉ]. Mở cửa 8h–21h hằng ngày. {Anh/chị|Mình} ghé trực tiếp hoặc đặt online đều được ạ.",
     3600},
    {"giờ mở cửa, mấy giờ, giờ làm việc, còn mở không", "contains", "friend",
     "Dạ shop làm việc 8h–21h tất cả các ngày trong tuần. Ngoài giờ {anh/chị|mình} cứ để lại tin nhắn, sáng hôm sau em trả lời ngay ạ.",
     3600},
    {"chuyển khoản, thanh toán, số tài khoản, stk, ck", "contains", "friend",
     "Dạ shop nhận {chuyển khoản|CK} hoặc thanh toán khi nhận hàng (COD). Số tài khoản: [điền STK] – [tên ngân hàng]. Nội dung chuyển: tên + số điện thoại ạ.",
     3600},
    {"đặt hàng, order, chốt đơn, lấy cho mình, mua", "contains", "friend",
     "Dạ em chốt đơn cho {anh/chị|mình} nhé! {Anh/chị|Mình} gửi giúp em: tên người nhận, số điện thoại, địa chỉ và sản phẩm cần lấy ạ.",
     1800},
    {"bảo hành, đổi trả, bị lỗi, hỏng, không dùng được", "contains", "friend",
     "Dạ shop {hỗ trợ|nhận} đổi trả trong 7 ngày và bảo hành theo chính sách từng sản phẩm. {Anh/chị|Mình} gửi em ảnh/video tình trạng sản phẩm để em xử lý ngay ạ.",
     3600},
    {"cảm ơn, cám ơn, thanks, thank you", "contains", "friend",
     "Dạ không có gì ạ, {cảm ơn|shop cảm ơn} {name} đã tin tưởng. Có gì cần {anh/chị|mình} cứ nhắn em nhé!",
     3600},
}};
// clang-format on

}  // namespace

// The span views static storage, and its strings view literals, so both stay valid for the life of
// the program and may be kept without copying.
std::span<const TemplateDefault> templates() { return kTemplates; }
// Same lifetime as the templates. Row position is the only ranking the table carries, and a
// message can hold keywords of two rows, such as "ở đâu" and "mấy giờ", so reorder rows with care.
std::span<const AutoReplyDefault> auto_replies() { return kAutoReplies; }

}  // namespace torvane::default_data
