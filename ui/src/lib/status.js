// Labels and dot classes of an account's stored status.
export function statusLabel(status) {
  if (status === 'logged_in') return 'Đã đăng nhập';
  if (status === 'logged_out') return 'Cần đăng nhập lại';
  return 'Chưa đăng nhập';
}

export function statusDotClass(status) {
  if (status === 'logged_in') return 'ok';
  if (status === 'logged_out') return 'err';
  return 'off';
}
