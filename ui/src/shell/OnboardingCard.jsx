import { useState } from 'react';
import { api } from '../lib/api.js';
import { errorText } from '../lib/errors.js';
import { showToast } from '../lib/toast.js';

const INTRO =
  'Chưa có tài khoản Zalo nào. Thêm tài khoản đầu tiên: một cửa sổ Zalo sẽ mở ra để bạn quét mã QR đăng nhập.';
const PROFILE_NOTE =
  'Mỗi tài khoản có profile trình duyệt riêng, phiên đăng nhập được giữ lại cho lần sau.';

// The first-run card shown while there is no account.
export function OnboardingCard() {
  const [name, setName] = useState('');
  const [busy, setBusy] = useState(false);

  async function add() {
    setBusy(true);
    try {
      // The core answers with the new account and announces it with accounts-changed, which
      // makes the shell reload the list and leave this card.
      await api.addAccount(name);
    } catch (e) {
      showToast(errorText(e));
    } finally {
      setBusy(false);
    }
  }

  return (
    <div className="center">
      <div className="card">
        <div className="brand big">Torvane</div>
        <p>{INTRO}</p>
        <p className="muted small">{PROFILE_NOTE}</p>
        <input
          value={name}
          placeholder="Tên gợi nhớ (vd: Shop A, Cá nhân)…"
          onChange={(e) => setName(e.target.value)}
        />
        <button className="primary" disabled={busy} onClick={add}>
          {busy ? 'Đang mở Zalo…' : 'Thêm tài khoản & đăng nhập'}
        </button>
      </div>
    </div>
  );
}
