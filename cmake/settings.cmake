# Build settings: the product's identity and the hosts it talks to. Tests point the Zalo origins at a
# local fixture server.
set(TORVANE_PRODUCT_NAME "Torvane" CACHE STRING "Product name")
set(TORVANE_IDENTIFIER "com.quillon.torvane" CACHE STRING "Application identifier")
set(TORVANE_PACKAGE_NAME "tor-vane" CACHE STRING "Package name")
set(TORVANE_DESCRIPTION "Personal Zalo automation desktop app" CACHE STRING "Package description")
set(TORVANE_ZALO_CHAT_ORIGIN "https://chat.zalo.me" CACHE STRING "Zalo Web chat origin (start page)")
set(TORVANE_ZALO_LOGIN_ORIGIN "https://id.zalo.me" CACHE STRING "Zalo login origin (QR page)")
set(TORVANE_MAKER_SITE "https://quillon.vn" CACHE STRING "The maker's web site (opener scope)")
set(TORVANE_ZALO_SHORTLINK_HOST "zalo.me" CACHE STRING "Zalo's short-link host (opener scope)")
set(TORVANE_FACEBOOK_HOST "www.facebook.com" CACHE STRING "Facebook's web host (opener scope)")
set(TORVANE_UPDATE_ENDPOINT "https://quillon.vn/downloads/torvane/latest.json" CACHE STRING "Release manifest URL")
set(TORVANE_UPDATE_PUBKEY "" CACHE STRING "Base64 of the minisign public-key file that signs updates")
# The sidebar's support links, in its order: home page, Zalo support group, Facebook page, Facebook
# group. The interface's build and its tests read their defaults from this file (ui/build-settings.js).
set(TORVANE_SUPPORT_LINK_1 "https://quillon.vn/torvane" CACHE STRING "Sidebar: home page")
set(TORVANE_SUPPORT_LINK_2 "https://zalo.me/g/torvane" CACHE STRING "Sidebar: Zalo support group")
set(TORVANE_SUPPORT_LINK_3 "https://www.facebook.com/quillon.vn" CACHE STRING "Sidebar: Facebook page")
set(TORVANE_SUPPORT_LINK_4 "https://www.facebook.com/groups/torvane" CACHE STRING "Sidebar: Facebook group")
set(TORVANE_TEST_TRUST_CERT "" CACHE FILEPATH "Test builds only: a certificate the Zalo views trust")
