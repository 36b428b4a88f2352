try { document.documentElement.dataset.theme = localStorage.getItem('tervox-theme') === 'dark' ? 'dark' : 'light'; } catch { document.documentElement.dataset.theme = 'light'; }
